#!/bin/bash
# Strand.dll must link none of the C++ runtime's exception machinery: a
# throw on a thread whose exception state cannot be allocated aborts the
# host, and a host of another compiler cannot catch one anyway. The link
# map lists every runtime archive member the DLL pulls in and why.
set -euo pipefail
map="$1"
[ -s "$map" ] || { echo "no link map at $map" >&2; exit 1; }
# Archive members of libstdc++/libgcc that throw, catch or unwind C++.
pattern='(libstdc\+\+\.a|libsupc\+\+\.a|libgcc_eh\.a)\((eh_[a-z_]*|functexcept|cow-stdexcept|stdexcept|new_op|new_opv|string-inst|cow-string-inst|bad_alloc|unwind[a-z0-9-]*)\.o\)'
if grep -Eo "$pattern" "$map" | sort -u | tee /dev/stderr | grep -q .; then
  echo "Strand.dll links the C++ exception machinery (members above)" >&2
  exit 1
fi
# The symbols themselves, whichever member brought them.
if grep -Eq '(__cxa_throw|__cxa_allocate_exception|__cxa_begin_catch|__gxx_personality_(v0|sj0|seh0)|_Unwind_RaiseException|_Unwind_SjLj_RaiseException)$' <(awk '{print $NF}' "$map"); then
  grep -E '__cxa_throw|__cxa_allocate_exception|__cxa_begin_catch|__gxx_personality|_Unwind_(SjLj_)?RaiseException' "$map" | head -20 >&2
  echo "Strand.dll defines or refers to exception symbols" >&2
  exit 1
fi
echo "no exception machinery in Strand.dll"
