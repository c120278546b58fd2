#!/bin/sh
# Tells whether an extension module was compiled with Py_DEBUG, from the symbols it imports:
# such a module counts its own increfs and decrefs through _Py_DECREF_DecRefTotal, one built
# against release headers never does.
#   tools/check-py-debug.sh MODULE.so
# Exits 0 for a Py_DEBUG build, 1 for any other module, 2 when it cannot tell.
set -u
so=${1:?usage: tools/check-py-debug.sh MODULE.so}
[ -f "$so" ] || { printf 'check-py-debug: no such file: %s\n' "$so" >&2; exit 2; }
command -v nm >/dev/null 2>&1 || { printf 'check-py-debug: nm not found (binutils)\n' >&2; exit 2; }
symbols=$(nm -D --undefined-only "$so") || { printf 'check-py-debug: nm cannot read %s\n' "$so" >&2; exit 2; }
if printf '%s\n' "$symbols" | grep -q '_Py_DECREF_DecRefTotal'; then
  printf 'check-py-debug: %s was compiled with Py_DEBUG\n' "$so"
  exit 0
fi
printf 'check-py-debug: %s was compiled without Py_DEBUG (release pyconfig.h)\n' "$so" >&2
exit 1
