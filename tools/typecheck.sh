#!/bin/sh
# Checks the type stub against the built extension, type-checks the typed
# examples with mypy --strict, and checks that mypy --strict refuses each use
# listed in tests/typing/refused_uses.py.
#
#   tools/typecheck.sh [BUILD_DIR]
#
# BUILD_DIR holds the built corvane module (default: build/test). Run it where
# python3.14 and mypy live (for example through `tools/dev shell`); set
# CORVANE_PYTHON to use another interpreter. Exits non-zero when a check fails.
set -eu

REPO=$(cd -- "$(dirname -- "$0")/.." && pwd -P)
BUILD=${1:-build/test}
case $BUILD in
    /*) ;;
    *) BUILD=$REPO/$BUILD ;;
esac
PY=${CORVANE_PYTHON:-python3.14}

cd "$REPO"
if ! PYTHONPATH=$BUILD "$PY" -c 'import corvane' 2>/dev/null; then
    echo "tools/typecheck.sh: corvane cannot be imported from $BUILD; build it first" >&2
    exit 2
fi

status=0

echo "== stubtest: stubs/corvane.pyi against $BUILD"
MYPYPATH=$REPO/stubs PYTHONPATH=$BUILD "$PY" -m mypy.stubtest corvane \
    --allowlist stubs/stubtest-allowlist.txt || status=1

echo "== mypy --strict on the typed examples"
MYPYPATH=$REPO/stubs "$PY" -m mypy --strict --cache-dir "$BUILD/mypy-cache" \
    examples/typed_usage.py examples/dependency_graph.py || status=1

# Every use in this file carries `# type: ignore[code]` for the error mypy
# must report there; --strict reports an ignore that silences nothing, and
# ignore-without-code a bare ignore that would silence anything.
echo "== mypy --strict refuses the uses in tests/typing/refused_uses.py"
MYPYPATH=$REPO/stubs "$PY" -m mypy --strict --enable-error-code ignore-without-code \
    --cache-dir "$BUILD/mypy-cache" tests/typing/refused_uses.py || status=1

exit $status
