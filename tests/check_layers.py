#!/usr/bin/env python3
"""Fails when a quoted #include crosses a layer that docs/architecture.md forbids: the engine
including a host header, an object including another object's folder, the engine's search
including the model above it, and the like; and when a source outside engine/simd/ names an
instruction set (an intrinsics header, an intrinsic or its vector types, a FLOCK_HAVE_ macro of
engine/simd/, a compiler's instruction-set macro).
Usage: check_layers.py SOURCE_ROOT"""
import os
import re
import sys

# Each layer and the layers it may include from, besides its own folder.
ALLOWED = {
    "engine": ["engine/search", "engine/simd"],
    "engine/search": ["engine/simd"],
    "engine/simd": [],
    "plugins/common": ["engine", "host/include"],
    "max": ["engine", "plugins/common", "host/include"],
    "jitter": ["engine", "plugins/common", "host/include"],
    "render": ["plugins/common", "host/include"],
    "host/include": [],
    "host/program": ["host/include"],
    "host/core": ["host/include"],
    "host/standalone": ["host/core", "host/include", "host/program"],
    "host/pd": ["host/core", "host/include"],
    "host/runner": ["host/include", "host/program"],
    "host/testing": ["host/include", "host/program", "host/standalone"],
}
# Single headers a layer may include from a layer it may not include as a whole.
ALSO = {"host/core": {"host/program/flockhost/class_record.hpp"},
        "engine/search": {"engine/records.hpp"}}
# Headers from outside the project that a layer may name in quotes.
OUTSIDE = {"host/pd": {"m_pd.h"}}
# Where a quoted header is looked for after the including file's own folder.
ROOTS = ["engine", "plugins/common", "host/include", "host/program", "host/core",
         "host/standalone", "host/pd", "host/runner", "host/testing", "max", "jitter", "render"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = (".h", ".hpp", ".c", ".cpp", ".inc")


def layer_of(root, path):
    rel = os.path.relpath(path, root).replace(os.sep, "/")
    best = None
    for layer in ALLOWED:
        if rel.startswith(layer + "/") and (best is None or len(layer) > len(best)):
            best = layer
    return best


def resolve(root, including, name, layer):
    # A name found where the layer may look wins over the same name in a layer it may not.
    allowed = [r for r in ROOTS if r in ALLOWED[layer]]
    others = [r for r in ROOTS if r not in allowed]
    for folder in [os.path.dirname(including)] + [os.path.join(root, r) for r in allowed + others]:
        candidate = os.path.join(folder, name)
        if os.path.isfile(candidate):
            return candidate
    return None


# Names of an instruction set; the FLOCK_HAVE_ macros are those engine/simd/ defines.
INSTRUCTION_SETS = re.compile(r"#\s*include\s*<\w*intrin\.h>|\b__m(?:64|128|256|512)\w*|"
                              r"\b_mm(?:256|512)?_\w+|\b__(?:SSE|AVX)\w*__|"
                              r"\b__builtin_cpu_supports\b|\btarget\s*\(\s*\"")
SIMD = "engine/simd"


def instruction_set_names(text, have):
    found = INSTRUCTION_SETS.findall(text)
    return found + [name for name in have if re.search(r"\b" + name + r"\b", text)]


def instruction_set_faults(root):
    have = set()
    for f in os.listdir(os.path.join(root, SIMD)):
        with open(os.path.join(root, SIMD, f), encoding="utf-8", errors="replace") as src:
            have.update(re.findall(r"#\s*define\s+(FLOCK_HAVE_\w+)", src.read()))
    # The check must see each kind of name, and nothing in plain code.
    planted = ["#include <immintrin.h>", "__m256d x;", "_mm_add_pd(a, b)", "#if defined(__AVX2__)",
               "__attribute__((target(\"avx2\")))"] + [f"#if defined({h})" for h in sorted(have)]
    faults = [f"the check misses {p!r}" for p in planted if not instruction_set_names(p, have)]
    if instruction_set_names("x = m_mm + 2; // target the sum", have) or not have:
        faults.append("the check of instruction sets is broken")
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root).replace(os.sep, "/")
        dirs[:] = [d for d in dirs if not d.startswith((".", "build")) and
                   os.path.join(rel, d).replace(os.sep, "/").lstrip("./") != SIMD]
        for f in sorted(files):
            if not f.endswith(SOURCES):
                continue
            with open(os.path.join(folder, f), encoding="utf-8", errors="replace") as src:
                names = instruction_set_names(src.read(), have)
            if names:
                faults.append(f"{os.path.join(rel, f)}: names an instruction set ({names[0]}), "
                              f"which only {SIMD}/ may")
    return faults


def main():
    root = os.path.abspath(sys.argv[1])
    faults = instruction_set_faults(root)
    checked = 0
    for layer in ALLOWED:
        for folder, _, files in os.walk(os.path.join(root, layer)):
            for f in sorted(files):
                path = os.path.join(folder, f)
                if not f.endswith(SOURCES) or layer_of(root, path) != layer:
                    continue
                checked += 1
                with open(path, encoding="utf-8", errors="replace") as src:
                    text = src.read()
                rel = os.path.relpath(path, root)
                for name in INCLUDE.findall(text):
                    if name in OUTSIDE.get(layer, ()):
                        continue
                    target = resolve(root, path, name, layer)
                    if target is None:
                        faults.append(f'{rel}: "{name}" is no header of the project')
                        continue
                    to = layer_of(root, target)
                    also = os.path.relpath(target, root).replace(os.sep, "/") in ALSO.get(layer, ())
                    if to != layer and to not in ALLOWED[layer] and not also:
                        faults.append(f'{rel}: "{name}" is in {to or "no layer"}, which {layer} '
                                      f"may not include")
    for fault in faults:
        print("layers:", fault)
    print(f"layers: {checked} files, {len(faults)} crossings")
    return 1 if faults or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
