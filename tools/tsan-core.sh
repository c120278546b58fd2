#!/bin/sh
# Builds the Python-free core and its GoogleTest suite with sanitizers and runs the suite.
#   tools/tsan-core.sh            ThreadSanitizer, into build/tsan
#   tools/tsan-core.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer, into build/asan-core
#   tools/tsan-core.sh SANITIZERS any -fsanitize= list, into build/san-<list>
# Any report fails the run (non-zero exit).
set -eu

case "${1:-thread}" in
  thread | tsan) sanitize=thread dir=build/tsan ;;
  asan | address,undefined | undefined,address) sanitize=address,undefined dir=build/asan-core ;;
  *) sanitize=$1 dir=build/san-$(printf '%s' "$1" | tr ',' '-') ;;
esac

cd "$(dirname "$0")/.."

cmake -S . -B "$dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_CORE_ONLY=ON \
  -DCORVANE_BUILD_TESTS=ON \
  -DCORVANE_WERROR=ON \
  -DCORVANE_SANITIZE="$sanitize"
cmake --build "$dir"

# halt_on_error turns the first report into a failing exit of that test process.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
ctest --test-dir "$dir" --output-on-failure
