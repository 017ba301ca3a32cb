#!/usr/bin/env bash
# Every configure preset configures from a fresh clone (the tracked files alone, no build
# folder), and the scripts name no build folder of their own: each calls a preset. Every build
# preset builds in parallel and names only targets that its configured tree has.
# A preset whose compiler this machine lacks (clang, MinGW-w64) is reported and skipped.
# Usage: configure_presets.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/clone"
git -C "$source" ls-files -z | (cd "$source" && xargs -0 cp --parents -t "$scratch/clone")

faults=0
configured=""
for script in "$source"/scripts/*.sh; do
  if grep -nE 'cmake +(-S|-B)|--test-dir' "$script"; then
    echo "FAIL ${script#"$source"/}: a build folder spelt out instead of a preset" >&2
    faults=$((faults + 1))
  fi
done

cd "$scratch/clone"
presets=$(cmake --list-presets=configure | sed -n 's/^ *"\([^"]*\)".*/\1/p')
[ -n "$presets" ] || { echo "FAIL no configure presets" >&2; exit 1; }
for preset in $presets; do
  case $preset in
    asan | fuzz) need=clang++ ;;
    mingw) need=x86_64-w64-mingw32-g++-posix ;;
    *) need="" ;;
  esac
  if [ -n "$need" ] && ! command -v "$need" >/dev/null; then
    echo "skipped $preset: no $need on this machine"
    continue
  fi
  if cmake --preset "$preset" >"$scratch/$preset.log" 2>&1; then
    echo "configured $preset"
    configured+=" $preset "
  else
    tail -n 20 "$scratch/$preset.log" >&2
    echo "FAIL preset $preset does not configure" >&2
    faults=$((faults + 1))
  fi
done
# NAME CONFIGURE_PRESET BINARY_DIR JOBS TARGET... per build preset, its inherited fields resolved.
build_presets() {
  python3 - <<'PY'
import json
doc = json.load(open("CMakePresets.json"))
configure = {p["name"]: p for p in doc["configurePresets"]}
build = {p["name"]: p for p in doc.get("buildPresets", [])}
def field(p, key):
    if key in p:
        return p[key]
    parents = p.get("inherits", [])
    for parent in [parents] if isinstance(parents, str) else parents:
        value = field(build[parent], key)
        if value is not None:
            return value
    return None
for name, p in build.items():
    if p.get("hidden"):
        continue
    parent = field(p, "configurePreset")
    binary = configure[parent]["binaryDir"].replace("${sourceDir}/", "")
    print(name, parent, binary, field(p, "jobs") or 0, *(field(p, "targets") or []))
PY
}
while read -r preset parent binary jobs targets; do
  if [ "$jobs" -lt 2 ]; then
    echo "FAIL build preset $preset builds on one core (no jobs)" >&2
    faults=$((faults + 1))
  fi
  [ -n "$targets" ] && [[ $configured == *" $parent "* ]] || continue
  known=$(cmake --build "$binary" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
  for target in $targets; do
    if ! grep -qx "$target" <<<"$known"; then
      echo "FAIL build preset $preset names $target, which its tree $binary lacks" >&2
      faults=$((faults + 1))
    fi
  done
done < <(build_presets)
rm -rf "$scratch"
[ $faults -eq 0 ]
