#!/usr/bin/env bash
# Every configure preset configures from a fresh clone (the tracked files alone, no build
# folder), and the scripts name no build folder of their own: each calls a preset.
# A preset whose compiler this machine lacks (clang, MinGW-w64) is reported and skipped.
# Usage: configure_presets.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/clone"
git -C "$source" ls-files -z | (cd "$source" && xargs -0 cp --parents -t "$scratch/clone")

faults=0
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
  else
    tail -n 20 "$scratch/$preset.log" >&2
    echo "FAIL preset $preset does not configure" >&2
    faults=$((faults + 1))
  fi
done
rm -rf "$scratch"
[ $faults -eq 0 ]
