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

# stubtest cannot reach CorvaneDecorator (the module does not export it), so
# check the few facts the stub states about it against a decorated method.
echo "== CorvaneDecorator against the stub"
PYTHONPATH=$BUILD "$PY" - <<'EOF' || status=1
import ast
import corvane

stub = ast.parse(open("stubs/corvane.pyi", encoding="utf-8").read())
(node,) = [n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "CorvaneDecorator"]
stub_methods = {f.name for f in node.body if isinstance(f, ast.FunctionDef)}
stub_final = any(ast.unparse(d) == "final" for d in node.decorator_list)

runtime = type(corvane.corvaned()(lambda self: None))
problems = []
if runtime.__name__ != "CorvaneDecorator":
    problems.append(f"decorated methods are {runtime.__name__}, not CorvaneDecorator")
if hasattr(corvane, "CorvaneDecorator"):
    problems.append("the module now exports CorvaneDecorator: drop the stubtest allowlist entry")
for name in sorted(stub_methods):
    if name not in vars(runtime):
        problems.append(f"the stub has {name} but the runtime type does not define it")
subclassable = bool(runtime.__flags__ & (1 << 10))  # Py_TPFLAGS_BASETYPE
if stub_final == subclassable:
    problems.append(f"stub final={stub_final} but runtime subclassable={subclassable}")
for problem in problems:
    print("error: CorvaneDecorator:", problem)
if problems:
    raise SystemExit(1)
print("Success: CorvaneDecorator matches the stub")
EOF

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
