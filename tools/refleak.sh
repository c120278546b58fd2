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

cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null || fail "cmake configure"
cmake --build "$DIR" || fail "build"

SO=$(ls "$DIR"/corvane.cpython-314d-*.so 2>/dev/null | head -n 1)
[ -n "$SO" ] || fail "no corvane.cpython-314d-*.so in $DIR (built for the wrong interpreter?)"
# Built against the release pyconfig.h, the module would load but keep the reference total wrong.
tools/check-py-debug.sh "$SO" || fail "$SO is no Py_DEBUG build; its reference counts would not add up"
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
