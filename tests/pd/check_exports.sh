#!/usr/bin/env bash
# Each Pd external shows Pd its setup function alone, and takes none of the host API's names
# (gensym, post, outlet_*: Pd's program defines them too) from outside: it carries its own.
# Usage: check_exports.sh EXTERNAL...
set -u
status=0
for f in "$@"; do
  exported=$(nm -D --defined-only "$f" | awk '$2 ~ /^[TDBRVW]$/ {print $3}')
  if [ "$(echo "$exported" | grep -c .)" -ne 1 ] || ! echo "$exported" | grep -qE '^(setup_.*|.*_setup)$'; then
    echo "$f exports: $exported"
    status=1
  fi
  imported=$(nm -D --undefined-only "$f" | awk '{print $2}' |
    grep -xE 'gensym|post|outlet_(new|bang|list|anything)|setup|newobject|defer|object_error|jit_.*|max_.*|sysmem_.*' || true)
  if [ -n "$imported" ]; then
    echo "$f takes from outside: $imported"
    status=1
  fi
done
exit $status
