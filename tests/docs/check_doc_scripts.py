#!/usr/bin/env python3
"""Runs every ```flockhost block of the docs with `flockhost --strict` and fails on any block
that does not run cleanly. A block shaped like a script (its lines start with obj, connect, ...
or name one of the objects) must be fenced either ```flockhost (run here) or ```objectbox (what
one types into an object box, or messages with placeholders: shown, never run), so that no
example can drift out of the reach of this test. A block fenced ```output right after a
```flockhost block is what that script prints (without --quiet): its first lines, when it ends
in a line "...", else all of it.

    check_doc_scripts.py FLOCKHOST DOCS_DIR [--no-drawing]
    check_doc_scripts.py --self-test FLOCKHOST FIXTURE_DIR

Without drawing (a flockhost built without record and plot) the blocks that make a record or a
plot are skipped. --self-test checks the checker: each fault it reports in the fixtures must be
the one that the comment `<!-- fault: KIND -->` on the line before the block announces.
"""
import os
import re
import subprocess
import sys
import tempfile

RUN, BOX, OUTPUT = "flockhost", "objectbox", "output"
KEYWORDS = {"obj", "connect", "repeat", "assist", "free", "@sched"}
OBJECTS = {"flock3d", "flock2d", "jit.flock3d", "jit.flock2d", "kelp.jit.flockrender"}
# Tokens a reader must replace: they run without a word (an attribute takes "..." as a value).
PLACEHOLDER = re.compile(r"^(\.\.\.|…|\[.*|[A-Z][A-Z0-9_]*)$")


def blocks(path):
    """(line, info, lines) per code block: fenced (info the fence's word) or indented (None)."""
    text = open(path, encoding="utf-8").read().split("\n")
    out, i = [], 0
    while i < len(text):
        fence = re.match(r"^\s*```(\w*)\s*$", text[i])
        if fence:
            j = i + 1
            while j < len(text) and not re.match(r"^\s*```\s*$", text[j]):
                j += 1
            out.append((i + 1, fence.group(1), text[i + 1:j]))
            i = j + 1
        elif text[i].startswith("    ") and text[i].strip() and (i == 0 or not text[i - 1].strip()):
            j = i
            while j < len(text) and (text[j].startswith("    ") or not text[j].strip()):
                j += 1
            body = text[i:j]
            while body and not body[-1].strip():
                body.pop()
            out.append((i + 1, None, body))
            i = j
        else:
            i += 1
    return out


def script_shaped(lines):
    for line in lines:
        words = line.split("#", 1)[0].split()
        if len(words) >= 2 and (words[0] in KEYWORDS or words[0] in OBJECTS):
            return True
    return False


def makes(lines, classes):
    return any(l.split()[:1] == ["obj"] and len(l.split()) > 2 and l.split()[2] in classes
               for l in lines)


def run_block(flockhost, lines, quiet=True):
    """(fault, standard output): the fault's text, or None when the block runs (exit 0 and no
    console error)."""
    with tempfile.TemporaryDirectory(prefix="docblock") as folder:
        script = os.path.join(folder, "block.txt")
        with open(script, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        try:
            done = subprocess.run([os.path.abspath(flockhost), "--strict"] +
                                  (["--quiet"] if quiet else []) + [script], cwd=folder,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=120)
        except subprocess.TimeoutExpired:
            return "did not end within 120 s", ""
        errors = [l for l in done.stdout.splitlines() if l.startswith("error:")]
        said = [l for l in done.stderr.splitlines() if l.startswith("flockhost:")]
        if done.returncode != 0 or errors or said:
            return "flockhost --strict exited with %d: %s" % (
                done.returncode, " | ".join((errors + said)[:4]) or done.stderr.strip()[-300:]), ""
    return None, done.stdout


def check(flockhost, folder, drawing=True):
    """[(file, line, kind, detail)] for every fault; prints what ran."""
    faults = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".md"):
            continue
        path = os.path.join(folder, name)
        script = None  # the lines of the block before, when it was a script that ran
        for line, info, lines in blocks(path):
            where = "%s:%d" % (name, line)
            ran, script = script, None
            if info == OUTPUT:
                if ran is None:
                    faults.append((name, line, "output", "an output block after no script "
                                   "that ran"))
                    continue
                printed = run_block(flockhost, ran, quiet=False)[1].splitlines()
                shown = [l.strip() for l in lines]
                if shown[-1:] == ["..."]:
                    shown, printed = shown[:-1], printed[:len(shown) - 1]
                if shown == printed:
                    print("%s: output as shown (%d lines)" % (where, len(shown)))
                else:
                    wrong = next((i for i, (a, b) in enumerate(zip(shown, printed)) if a != b),
                                 min(len(shown), len(printed)))
                    faults.append((name, line, "output", "line %d shows %r where the "
                                   "script prints %r" % (
                                       line + 1 + wrong,
                                       shown[wrong] if wrong < len(shown) else "(nothing)",
                                       printed[wrong] if wrong < len(printed) else "(nothing)")))
                continue
            if info == BOX:
                continue
            if info != RUN:
                if script_shaped(lines):
                    faults.append((name, line, "unmarked", "a script or object box in a block "
                                   "marked neither ```flockhost nor ```objectbox"))
                continue
            tokens = [t for l in lines for t in l.split("#", 1)[0].split()]
            held = [t for t in tokens if PLACEHOLDER.match(t)]
            if held:
                faults.append((name, line, "placeholder", "holds %s, which a reader must "
                               "replace: fence it ```objectbox, or write the values" % held[0]))
                continue
            if not drawing and makes(lines, {"record", "plot"}):
                print("%s: skipped (this flockhost has no record and plot)" % where)
                continue
            why = run_block(flockhost, lines)[0]
            if why:
                faults.append((name, line, "fails", why))
            else:
                script = lines
                print("%s: ran (%d lines)" % (where, len(lines)))
    return faults


def self_test(flockhost, folder):
    announced = set()
    for name in sorted(os.listdir(folder)):
        if name.endswith(".md"):
            lines = open(os.path.join(folder, name), encoding="utf-8").read().split("\n")
            for i, text in enumerate(lines):
                m = re.match(r"<!-- fault: (\w+) -->", text)
                if m:
                    # The block starts after the comment and the blank line that ends it.
                    k = i + 1
                    while not lines[k].strip():
                        k += 1
                    announced.add((name, k + 1, m.group(1)))
    found = {(n, l, k) for n, l, k, _ in check(flockhost, folder)}
    for fault in sorted(announced - found):
        print("FAILED: %s:%d: the %s fault was not reported" % fault)
    for fault in sorted(found - announced):
        print("FAILED: %s:%d: a %s fault reported where none is" % fault)
    return 0 if announced == found and announced else 1


def main(argv):
    if argv[:1] == ["--self-test"] and len(argv) == 3:
        return self_test(argv[1], argv[2])
    if len(argv) not in (2, 3) or (len(argv) == 3 and argv[2] != "--no-drawing"):
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    faults = check(argv[0], argv[1], drawing=len(argv) == 2)
    for name, line, _, detail in faults:
        print("FAILED: docs/%s:%d: %s" % (name, line, detail))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
