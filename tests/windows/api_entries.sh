# Sourced by check_pe.sh and check_elf.sh: the entries each API header declares (one a line, in
# max_entries and jit_entries), and the fault counter both report through. Needs $include.
entries_of() {
  sed -nE 's/^(HOST_API|JIT_API) [^(;]*[ *]([A-Za-z_][A-Za-z0-9_]*) ?[(;].*/\2/p' "$include/$1" | sort
}
max_entries=$(entries_of maxapi.h)
jit_entries=$(entries_of jitapi.h)

faults=0
fault() {
  echo "FAIL $1" >&2
  faults=$((faults + 1))
}
