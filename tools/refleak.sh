#!/bin/sh
# Builds the extension for Debian's debug interpreter (python3.14d) into build/debug and runs the
# reference-leak checks of tests/refleak on it, then the whole Python suite on the same build.
#   tools/refleak.sh            leak checks, then the whole suite
#   tools/refleak.sh --quick    leak checks only
# Exits non-zero when the build, a leak check or the suite fails.
set -u

cd "$(dirname "$0")/.."
PY=${CORVANE_DEBUG_PYTHON:-python3.14d}
DIR=build/debug

fail() {
  printf 'refleak: FAILED: %s\n' "$*" >&2
  exit 1
}

command -v "$PY" >/dev/null 2>&1 || fail "$PY not found (Debian package python3.14-dbg)"
"$PY" -c 'import sys; sys.gettotalrefcount' 2>/dev/null || fail "$PY has no sys.gettotalrefcount: not a debug interpreter"

# CMake hands the interpreter's include directory to the compiler with -isystem, and GCC then
# resolves the symlinks of Debian's /usr/include/python3.14d to the release headers, whose
# pyconfig.h lacks Py_DEBUG: the module would load but keep the reference total wrong. Plain -I
# keeps the debug pyconfig.h.
cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_NO_SYSTEM_FROM_IMPORTED=ON \
  -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null || fail "cmake configure"
cmake --build "$DIR" || fail "build"

SO=$(ls "$DIR"/corvane.cpython-314d-*.so 2>/dev/null | head -n 1)
[ -n "$SO" ] || fail "no corvane.cpython-314d-*.so in $DIR (built for the wrong interpreter?)"
# A module built with Py_DEBUG counts its own increfs and decrefs through these functions.
if command -v nm >/dev/null 2>&1; then
  nm -D --undefined-only "$SO" | grep -q '_Py_DECREF_DecRefTotal' ||
    fail "$SO was compiled without Py_DEBUG (release pyconfig.h); its reference counts would not add up"
fi
printf 'refleak: built %s\n' "$SO"

status=0
printf 'refleak: leak checks (tests/refleak) on %s\n' "$PY"
if PYTHONPATH=$DIR "$PY" -m pytest tests/refleak -q -p no:cacheprovider; then
  leak_result=passed
else
  leak_result=FAILED
  status=1
fi

suite_result=skipped
if [ "${1:-}" != "--quick" ]; then
  printf 'refleak: whole suite on %s\n' "$PY"
  if PYTHONPATH=$DIR "$PY" -m pytest tests -q -p no:cacheprovider --ignore=tests/refleak; then
    suite_result=passed
  else
    suite_result=FAILED
    status=1
  fi
fi

printf 'refleak: summary: leak checks %s, whole suite on %s %s\n' "$leak_result" "$PY" "$suite_result"
exit $status
