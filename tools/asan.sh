#!/bin/sh
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer into build/asan and
# runs the whole Python suite against it (interpreter: python3.14, or $CORVANE_PYTHON).
#   tools/asan.sh [PYTEST_ARGS...]
# The interpreter itself is not instrumented: the ASan runtime is preloaded, and Python's own
# allocator is replaced by malloc so that every object's memory is watched. Leak detection is off
# (the interpreter keeps memory until exit on purpose). Any report aborts the test process, and
# the script exits non-zero.
set -u

cd "$(dirname "$0")/.."
PY=${CORVANE_PYTHON:-python3.14}
DIR=build/asan
LOG_DIR=$(pwd)/$DIR/reports

fail() {
  printf 'asan: FAILED: %s\n' "$*" >&2
  exit 1
}

command -v "$PY" >/dev/null 2>&1 || fail "$PY not found"
# build/asan is shared with tools/tsan-core.sh asan, which builds only the core: set both
# switches explicitly.
cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=address,undefined \
  -DCORVANE_CORE_ONLY=OFF -DCORVANE_BUILD_TESTS=OFF \
  -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null || fail "cmake configure"
cmake --build "$DIR" || fail "build"
ls "$DIR"/corvane.cpython-*.so >/dev/null 2>&1 || fail "no corvane module in $DIR"

ASAN_LIB=$(g++ -print-file-name=libasan.so)
[ -f "$ASAN_LIB" ] || fail "ASan runtime not found (g++ -print-file-name=libasan.so gave '$ASAN_LIB')"
# The interpreter is no C++ program: preloaded after the runtime, the C++ library is there when
# the runtime looks for the functions it wraps (__cxa_throw among them), so that an exception
# thrown by the module's own code (a failed allocation of the interpreter's) finds the real one.
STDCXX_LIB=$(g++ -print-file-name=libstdc++.so)
[ -f "$STDCXX_LIB" ] || fail "C++ library not found (g++ -print-file-name=libstdc++.so gave '$STDCXX_LIB')"
PRELOAD="$ASAN_LIB $STDCXX_LIB"

# The suite must really run against the instrumented module with the runtime in place.
LD_PRELOAD=$PRELOAD ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc PYTHONPATH=$DIR "$PY" -c '
import corvane, sys
maps = open("/proc/self/maps").read()
if "libasan" not in maps or "libubsan" not in maps:
    sys.exit("sanitizer runtimes are not loaded")
if "/build/asan/" not in corvane.__file__:
    sys.exit("imported %s instead of the sanitized build" % corvane.__file__)
' || fail "preflight: the sanitized module does not load as expected"

rm -rf "$LOG_DIR"
mkdir -p "$LOG_DIR"
status=0
# verify_asan_link_order=0: a test that starts a child interpreter with an LD_PRELOAD of its own
# (the failing-getrandom shim) drops the preloaded runtime there; the child then gets it late, as
# a dependency of the module, and checks only the module's own accesses instead of aborting.
# Reports go to files as well as stderr, so the summary can count them even when a crashed test
# process left pytest's own output incomplete.
LD_PRELOAD=$PRELOAD \
  ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:halt_on_error=1:abort_on_error=1:strict_string_checks=1:log_path=$LOG_DIR/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$LOG_DIR/ubsan${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
  PYTHONMALLOC=malloc PYTHONPATH=$DIR \
  "$PY" -m pytest tests -q -p no:cacheprovider "$@" || status=$?

reports=$(ls "$LOG_DIR" 2>/dev/null | wc -l)
if [ "$reports" -gt 0 ]; then
  for f in "$LOG_DIR"/*; do
    printf '\n===== %s =====\n' "$f" >&2
    cat "$f" >&2
  done
  status=1
fi
if [ "$status" -eq 0 ]; then
  printf 'asan: summary: suite passed, 0 sanitizer reports\n'
else
  printf 'asan: summary: FAILED (pytest status %s, %s sanitizer report file(s) in %s)\n' "$status" "$reports" "$LOG_DIR"
  [ "$status" -ne 0 ] || status=1
fi
exit $status
