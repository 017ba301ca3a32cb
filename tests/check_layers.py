#!/usr/bin/env python3
"""Fails when a quoted #include crosses a layer that docs/architecture.md forbids: the engine
including a host header, an object including another object's folder, and the like.
Usage: check_layers.py SOURCE_ROOT"""
import os
import re
import sys

# Each layer and the layers it may include from, besides its own folder.
ALLOWED = {
    "engine": [],
    "plugins/common": ["engine", "host/include"],
    "max": ["engine", "plugins/common", "host/include"],
    "jitter": ["engine", "plugins/common", "host/include"],
    "render": ["plugins/common", "host/include"],
    "host/include": [],
    "host/core": ["host/include"],
    "host/standalone": ["host/core", "host/include"],
    "host/pd": ["host/core", "host/include"],
    "host/runner": ["host/include"],
}
# Headers from outside the project that a layer may name in quotes.
OUTSIDE = {"host/pd": {"m_pd.h"}}
# Where a quoted header is looked for after the including file's own folder.
ROOTS = ["engine", "plugins/common", "host/include", "host/core", "host/standalone", "host/pd",
         "host/runner", "max", "jitter", "render"]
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


def main():
    root = os.path.abspath(sys.argv[1])
    faults = []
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
                    if to != layer and to not in ALLOWED[layer]:
                        faults.append(f'{rel}: "{name}" is in {to or "no layer"}, which {layer} '
                                      f"may not include")
    for fault in faults:
        print("layers:", fault)
    print(f"layers: {checked} files, {len(faults)} crossings")
    return 1 if faults or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
