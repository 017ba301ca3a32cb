#!/usr/bin/env bash
# The pinned scripts' output on this build against the digests it must give: a long pinned
# trajectory is fixed to the bit, whatever the build type or optimiser does (the Windows
# comparison checks the same scripts across platforms, and only where Wine runs).
#   check_pinned.sh FLOCKHOST PLUGIN_DIR DIGESTS SCRIPT...
set -uo pipefail
flockhost=$1 plugins=$2 digests=$3
shift 3
status=0
for script in "$@"; do
  name=$(basename "$script")
  want=$(awk -v n="$name" '$2 == n { print $1 }' "$digests")
  if [ -z "$want" ]; then
    echo "check_pinned: $name has no digest in $(basename "$digests")"
    status=1
    continue
  fi
  got=$("$flockhost" --seed 1 --plugins "$plugins" "$script" 2>&1 | sha256sum | cut -d' ' -f1)
  if [ "$got" != "$want" ]; then
    echo "check_pinned: $name prints other output than pinned ($got)"
    status=1
  fi
done
exit $status
