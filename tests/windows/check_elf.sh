#!/usr/bin/env bash
# The Linux side of the platform libraries' names: every plug-in needs libMaxAPI.so, only the
# matrix objects libjitlib.so; libjitlib.so defines exactly the entries of jitapi.h, and
# libMaxAPI.so every entry of maxapi.h and none of jitapi.h.
# Usage: tests/windows/check_elf.sh BIN_DIR
set -euo pipefail
bin=${1:?usage: check_elf.sh BIN_DIR}
include=$(cd "$(dirname "$0")/../../host/include" && pwd)

# shellcheck source=api_entries.sh
source "$(dirname "$0")/api_entries.sh"
needed_of() {
  readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}
# Defined dynamic symbols, but the type_info of function types that UBSan's function check
# makes visible in every module.
defined_of() {
  nm -D --defined-only "$1" | awk '$NF !~ /^_ZT[IS]F/ { print $NF }' | sort -u
}

for p in flock3d flock2d jit.flock3d jit.flock2d kelp.jit.flockrender; do
  needed=$(needed_of "$bin/$p.so")
  grep -qx libMaxAPI.so <<<"$needed" || fault "$p.so does not need libMaxAPI.so"
  case $p in
    flock3d | flock2d) ! grep -qx libjitlib.so <<<"$needed" || fault "$p.so needs libjitlib.so" ;;
    *) grep -qx libjitlib.so <<<"$needed" || fault "$p.so does not need libjitlib.so" ;;
  esac
  echo "$p.so: needs $(grep -E '^lib(MaxAPI|jitlib)\.so$' <<<"$needed" | tr '\n' ' ')"
done

jitlib=$(defined_of "$bin/libjitlib.so")
[ "$jitlib" = "$jit_entries" ] ||
  fault "libjitlib.so defines other than jitapi.h's entries: $(diff <(echo "$jit_entries") <(echo "$jitlib") | grep '^[<>]' | tr '\n' ' ')"
grep -qx libMaxAPI.so <<<"$(needed_of "$bin/libjitlib.so")" || fault "libjitlib.so does not need libMaxAPI.so"
maxapi=$(defined_of "$bin/libMaxAPI.so")
lacking=$(comm -23 <(echo "$max_entries") <(echo "$maxapi") | tr '\n' ' ')
[ -z "$lacking" ] || fault "libMaxAPI.so lacks maxapi.h entries: $lacking"
extra=$(comm -12 <(echo "$jit_entries") <(echo "$maxapi") | tr '\n' ' ')
[ -z "$extra" ] || fault "libMaxAPI.so defines jitapi.h entries: $extra"

[ $faults -eq 0 ] || exit 1
echo "check_elf: libMaxAPI.so and libjitlib.so hold their own headers' entries; only the matrix objects need libjitlib.so"
