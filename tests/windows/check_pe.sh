#!/usr/bin/env bash
# The tables of the Windows deliverables, read with objdump: each plug-in is a 64-bit x86 DLL
# that exports `main` alone and imports, beside Windows system DLLs, the host's two platform
# libraries by their names: MaxAPI.dll for the entries of maxapi.h, and jitlib.dll (the matrix
# objects only) for those of jitapi.h. MaxAPI.dll exports every maxapi.h entry and no jitapi.h
# one, jitlib.dll exactly the jitapi.h entries.
# Usage: tests/windows/check_pe.sh BIN_DIR        prints one line per module, fails on any fault
set -euo pipefail
bin=${1:?usage: check_pe.sh BIN_DIR}
objdump=${FLOCK_OBJDUMP:-x86_64-w64-mingw32-objdump}
include=$(cd "$(dirname "$0")/../../host/include" && pwd)
list_objects=(flock3d flock2d)
matrix_objects=(jit.flock3d jit.flock2d kelp.jit.flockrender)

# The system's own DLLs a module may import, lower case; the api-ms-win-* API sets as well.
system_dlls=" kernel32.dll msvcrt.dll ucrtbase.dll user32.dll advapi32.dll gdi32.dll shell32.dll \
ole32.dll oleaut32.dll ws2_32.dll bcrypt.dll ntdll.dll shlwapi.dll "

# shellcheck source=api_entries.sh
source "$(dirname "$0")/api_entries.sh"

# Exported names, one a line.
exports_of() {
  "$objdump" -p "$1" | awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
                             on && /^[[:space:]]*$/ { on = 0 }
                             on { print $NF }'
}

# "DLL NAME" for each imported name.
imports_of() {
  "$objdump" -p "$1" | awk '/DLL Name:/ { dll = $3; next }
                             /^[[:space:]]*$/ { dll = "" }
                             dll && /^\t[0-9a-f]+\t/ { print dll, $NF }'
}

dlls_of() {
  "$objdump" -p "$1" | awk '/DLL Name:/ { print $3 }'
}

# Names in the first list (one a line) that the second lacks, on one line.
missing() {
  comm -23 <(sort -u <<<"$1") <(sort -u <<<"$2") | tr '\n' ' ' | sed 's/ $//'
}

# Checks the DLLs FILE imports: system ones, the extra ones allowed, and the ones required.
check_imports() {
  local file=$1 allowed=$2 required=$3 name lower dlls
  local module
  module=$(basename "$file")
  dlls=$(dlls_of "$file")
  for name in $dlls; do
    lower=$(echo "$name" | tr '[:upper:]' '[:lower:]')
    [[ "$system_dlls" == *" $lower "* || "$lower" == api-ms-win-*.dll || " $allowed " == *" $name "* ]] ||
      fault "$module imports $name"
  done
  for name in $required; do
    grep -qx "$name" <<<"$dlls" || fault "$module does not import $name"
  done
  echo "$module: imports ${dlls//$'\n'/ }"
}

# Every name FILE imports from the host's libraries belongs to that library's header.
check_import_names() {
  local file=$1 module stray
  module=$(basename "$file")
  local imports
  imports=$(imports_of "$file")
  stray=$(missing "$(awk '$1 == "MaxAPI.dll" { print $2 }' <<<"$imports")" "$max_entries")
  [ -z "$stray" ] || fault "$module imports from MaxAPI.dll what maxapi.h does not declare: $stray"
  stray=$(missing "$(awk '$1 == "jitlib.dll" { print $2 }' <<<"$imports")" "$jit_entries")
  [ -z "$stray" ] || fault "$module imports from jitlib.dll what jitapi.h does not declare: $stray"
}

check_format() {
  local file=$1 kind=$2 header
  header=$("$objdump" -p "$file")
  grep -q "file format pei-x86-64" <<<"$header" || fault "$(basename "$file") is not a PE32+ x86-64 file"
  if [ "$kind" = dll ]; then
    grep -qE "^Characteristics .*" <<<"$header" && grep -qE "^[[:space:]]+DLL$" <<<"$header" ||
      fault "$(basename "$file") is not a DLL"
  fi
}

for p in "${list_objects[@]}" "${matrix_objects[@]}"; do
  file=$bin/$p.mxe64
  if [ ! -f "$file" ]; then
    fault "$p.mxe64 missing"
    continue
  fi
  check_format "$file" dll
  exports=$(exports_of "$file" | tr '\n' ' ')
  [ "$exports" = "main " ] || fault "$p.mxe64 exports: ${exports:-nothing}"
  echo "$p.mxe64: $(stat -c %s "$file") bytes, exports ${exports% }"
  if [[ " ${list_objects[*]} " == *" $p "* ]]; then
    check_imports "$file" "MaxAPI.dll" "MaxAPI.dll"
  else
    check_imports "$file" "MaxAPI.dll jitlib.dll" "MaxAPI.dll jitlib.dll"
  fi
  check_import_names "$file"
done

for f in MaxAPI.dll jitlib.dll flockhost.exe; do
  [ -f "$bin/$f" ] || fault "$f missing"
done
if [ -f "$bin/MaxAPI.dll" ]; then
  check_format "$bin/MaxAPI.dll" dll
  check_imports "$bin/MaxAPI.dll" "" ""
  exports=$(exports_of "$bin/MaxAPI.dll")
  lacking=$(missing "$max_entries" "$exports")
  [ -z "$lacking" ] || fault "MaxAPI.dll lacks maxapi.h entries: $lacking"
  extra=$(comm -12 <(echo "$jit_entries") <(sort -u <<<"$exports") | tr '\n' ' ' | sed 's/ $//')
  [ -z "$extra" ] || fault "MaxAPI.dll exports jitapi.h entries: $extra"
fi
if [ -f "$bin/jitlib.dll" ]; then
  check_format "$bin/jitlib.dll" dll
  check_imports "$bin/jitlib.dll" "MaxAPI.dll" "MaxAPI.dll"
  exports=$(exports_of "$bin/jitlib.dll" | sort -u)
  [ "$exports" = "$jit_entries" ] ||
    fault "jitlib.dll exports other than the jitapi.h entries: lacks $(missing "$jit_entries" "$exports"), adds $(missing "$exports" "$jit_entries")"
  echo "jitlib.dll: exports the $(wc -l <<<"$jit_entries") entries of jitapi.h"
fi
if [ -f "$bin/flockhost.exe" ]; then
  check_format "$bin/flockhost.exe" exe
  check_imports "$bin/flockhost.exe" "MaxAPI.dll jitlib.dll" "MaxAPI.dll"
fi

if [ $faults -ne 0 ]; then
  echo "check_pe: $faults fault(s)" >&2
  exit 1
fi
echo "check_pe: the five plug-ins export main alone and import MaxAPI.dll (and the matrix objects jitlib.dll) for their own headers' entries; the host libraries hold their own interfaces"
