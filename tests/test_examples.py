"""The documentation must keep running: every program in examples/ and every
code block marked as runnable in the README, the changelog and the pages of the
documentation site (docs/) is executed here.

A block is runnable when its fence reads ```python run``` exactly; plain
```python``` blocks are illustrations and are left alone. Each runnable block
is a self-contained program, run on its own in a fresh interpreter.
"""

import ast
import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import corvane

REPO = Path(__file__).resolve().parent.parent
EXAMPLES = sorted((REPO / "examples").glob("*.py"))
README = REPO / "README.md"
DOCS = REPO / "docs"
# Every Markdown page that shows code: the README, the changelog and the site's pages.
PAGES = [README, REPO / "CHANGELOG.md", *sorted(DOCS.rglob("*.md"))]
DEBUGGING_PAGE = DOCS / "howto" / "debugging.md"

# Programs that need an external executable, and which one.
NEEDS = {"dependency_graph.py": "dot"}

FENCE = re.compile(r"^```(?P<info>[^\n`]*)\n(?P<body>.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)


def runnable_blocks(text):
    """(line number, source) of every ```python run``` block of a Markdown text."""
    blocks = []
    for match in FENCE.finditer(text):
        if match.group("info").split() == ["python", "run"]:
            line = text.count("\n", 0, match.start()) + 1
            blocks.append((line, match.group("body")))
    return blocks


PAGE_BLOCKS = [
    (page.relative_to(REPO).as_posix(), line, source)
    for page in PAGES
    for line, source in runnable_blocks(page.read_text(encoding="utf-8"))
]


def run_python(args, cwd):
    """Run the interpreter of this test session with corvane importable from
    where this session imported it."""
    env = dict(os.environ)
    module_dir = str(Path(corvane.__file__).resolve().parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, env.get("PYTHONPATH")) if p)
    return subprocess.run(
        [sys.executable, *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=120
    )


def assert_ran(proc):
    assert proc.returncode == 0, f"exit status {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"


def test_block_extraction_follows_the_fence_convention():
    text = (
        "```python run\nprint(1)\n```\n"
        "```python\nprint(2)\n```\n"
        "```sh\necho 3\n```\n"
        "```python run\nx = '```'\nprint(x)\n```\n"
    )
    assert runnable_blocks(text) == [(1, "print(1)\n"), (10, "x = '```'\nprint(x)\n")]


def test_there_is_something_to_run():
    # An empty examples/, or pages whose runnable marks were all lost, would
    # make the tests below pass vacuously. The quick start stays runnable in the
    # README, and so do the site's pages that teach by example.
    assert EXAMPLES
    pages_with_blocks = {page for page, _, _ in PAGE_BLOCKS}
    for page in ("README.md", "docs/getting-started.md", "docs/tutorial.md", "docs/pitfalls.md",
                 "docs/reference.md", "docs/howto/threads.md", "docs/howto/aggregates.md",
                 "docs/howto/processes.md", "docs/howto/debugging.md"):
        assert page in pages_with_blocks, page


@pytest.mark.parametrize("program", EXAMPLES, ids=lambda p: p.name)
def test_example_runs(program, tmp_path):
    tool = NEEDS.get(program.name)
    if tool and shutil.which(tool) is None:
        pytest.skip(f"{program.name} needs {tool!r}, which is not on PATH")
    assert_ran(run_python([str(program)], cwd=tmp_path))


@pytest.mark.parametrize("page, line, source", PAGE_BLOCKS, ids=[f"{page}:{line}" for page, line, _ in PAGE_BLOCKS])
def test_page_block_runs(page, line, source, tmp_path):
    script = tmp_path / f"block_{Path(page).stem}_{line}.py"
    script.write_text(source, encoding="utf-8")
    assert_ran(run_python([str(script)], cwd=tmp_path))


@pytest.mark.skipif(shutil.which("dot") is None, reason="needs Graphviz 'dot'")
@pytest.mark.parametrize(
    "args, written, magic",
    [
        ([], "dependency_graph.svg", b"<svg"),
        (["graph.png"], "graph.png", b"\x89PNG\r\n\x1a\n"),
        (["sub.SVG"], "sub.SVG", b"<svg"),
    ],
)
def test_dependency_graph_writes_the_requested_picture(args, written, magic, tmp_path):
    assert_ran(run_python([str(REPO / "examples" / "dependency_graph.py"), *args], cwd=tmp_path))
    assert [p.name for p in tmp_path.iterdir()] == [written]
    data = (tmp_path / written).read_bytes()
    assert magic in data[:400]
    if magic == b"<svg":
        # One node per registered call, labelled by the call.
        text = data.decode()
        for label in ("value()", "tax(rate=0.2)", "share(name=&#39;bond&#39;)", "forecast()",
                      "Book #0", "Instrument #1", "Instrument #2"):
            assert label in text, label


@pytest.fixture(scope="module")
def dependency_graph_module():
    spec = importlib.util.spec_from_file_location("dependency_graph_example",
                                                  REPO / "examples" / "dependency_graph.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# Which of the example's book, bond and stock are drawn, and the dashed arrows expected:
# the bond's and the stock's value() each feed the book's total() and their own share().
@pytest.mark.parametrize("drawn, dashed", [
    (("book", "bond", "stock"), 4),
    (("stock", "book"), 2),   # the bond's arrows are left out with it
    (("bond",), 0),           # one instance, as the program drew before it drew several
    (("bond", "stock"), 0),
])
def test_dependency_graph_draws_each_instance_and_the_arrows_between_them(dependency_graph_module, drawn, dashed):
    book, bond, stock = dependency_graph_module.example_instances()
    named = {"book": book, "bond": bond, "stock": stock}
    dot = dependency_graph_module.to_dot(*(named[name] for name in drawn))
    clusters = re.findall(r'subgraph cluster_(\d+) \{\n    graph \[label="(\w+) #(\d+)"', dot)
    assert clusters == [(str(k), type(named[name]).__name__, str(k)) for k, name in enumerate(drawn)]
    arrows = re.findall(r"^  i(\d+)n\d+ -> i(\d+)n\d+( \[style=dashed)?", dot, re.MULTILINE)
    assert sum(1 for _, _, between in arrows if between) == dashed
    # Solid arrows stay within a cluster, dashed ones join two.
    assert all((a == b) != bool(between) for a, b, between in arrows)
    # Each drawn instance's own arrows, as its dependency_graph has them.
    for k, name in enumerate(drawn):
        own = sum(len(dependents) for dependents in named[name].dependency_graph.values())
        assert sum(1 for a, b, between in arrows if not between and a == str(k)) == own


def test_dependency_graph_refuses_an_unknown_format(tmp_path):
    proc = run_python([str(REPO / "examples" / "dependency_graph.py"), "graph.gif"], cwd=tmp_path)
    assert proc.returncode != 0
    assert "must end in .svg or .png" in proc.stderr
    assert list(tmp_path.iterdir()) == []


def test_debugging_page_shows_the_explainer_and_what_it_prints(tmp_path):
    # The debugging page shows the explainer's functions and what the program prints, as
    # plain blocks; they must stay those of examples/why_permanently_invalid.py. Every
    # function but the program's own (main, show) is shown; each paragraph of the output
    # (they are separated by an empty line) is a block of its own.
    program = REPO / "examples" / "why_permanently_invalid.py"
    source = program.read_text(encoding="utf-8")
    functions = [
        node for node in ast.parse(source).body
        if isinstance(node, ast.FunctionDef) and node.name not in ("main", "show")
    ]
    assert {"why_permanently_invalid", "why_invalid"} <= {node.name for node in functions}
    proc = run_python([str(program)], cwd=tmp_path)
    assert_ran(proc)
    blocks = [match.group("body") for match in FENCE.finditer(DEBUGGING_PAGE.read_text(encoding="utf-8"))]
    for function in functions:
        text = ast.get_source_segment(source, function) + "\n"
        assert any(text in block for block in blocks), function.name
    paragraphs = [part.rstrip("\n") + "\n" for part in proc.stdout.split("\n\n")]
    assert len(paragraphs) == 3
    for paragraph in paragraphs:
        assert paragraph in blocks, paragraph
