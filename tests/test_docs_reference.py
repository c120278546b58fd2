"""The reference page (docs/reference.md) stays in step with the module and its stubs:
every public name of either has a section there, each method's section is headed by the
signature the module reports, and the exception tables list the very class and message
the module raises, case by case."""

import ast
import inspect
import re
from pathlib import Path

import pytest

import corvane
from corvane import CorvaneBase, automagically_corvaned, corvaned

REPO = Path(__file__).resolve().parent.parent
REFERENCE = (REPO / "docs" / "reference.md").read_text(encoding="utf-8")
STUB = ast.parse((REPO / "stubs" / "corvane.pyi").read_text(encoding="utf-8"))

ROW = re.compile(r"^\| `(?P<cls>\w+)` \| `(?P<message>.+?)` \|", re.MULTILINE)


def sections():
    """{name: (heading, text up to the next heading)} of the page's sections; a heading
    is taken without its backticks, and its name is what comes before a parenthesis
    (`get_cached_value` for `get_cached_value(method_name, **kwargs)`)."""
    found = {}
    marks = list(re.finditer(r"^#{2,3} (?P<title>[^\n]*)$", REFERENCE, re.MULTILINE))
    for i, mark in enumerate(marks):
        end = marks[i + 1].start() if i + 1 < len(marks) else len(REFERENCE)
        title = mark.group("title").replace("`", "")
        found[title.split("(")[0]] = (title, REFERENCE[mark.end():end])
    return found


SECTIONS = sections()


def documented_errors(section):
    """(exception class name, message pattern) of each row of a section's tables; "{}" in
    a documented message stands for a part filled in from the call."""
    _, text = SECTIONS[section]
    rows = []
    for row in ROW.finditer(text):
        pattern = ".+".join(re.escape(part) for part in row.group("message").split("{}"))
        rows.append((row.group("cls"), row.group("message"), re.compile(pattern + r"\Z")))
    return rows


def stub_names():
    """The module-level names and the public members of each class that the stub defines."""
    names = {}
    for node in STUB.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = None
        elif isinstance(node, ast.ClassDef):
            names[node.name] = sorted({
                member.name for member in node.body
                if isinstance(member, ast.FunctionDef) and not member.name.startswith("__")
            })
    return names


def test_every_name_of_the_stub_and_the_module_has_a_section():
    module_names = set(corvane.__all__) | {"__version__", "__all__"}
    members = {name for name in vars(CorvaneBase) if not name.startswith("_")}
    stub = stub_names()
    stub_members = set(stub["CorvaneBase"])
    assert stub_members == members, "the stub and the module differ; stubtest should say more"
    missing = [name for name in sorted(module_names | set(stub) | members)
               if name not in SECTIONS and name not in {"CorvaneDecorator"}]
    assert not missing, f"no section of docs/reference.md for: {missing}"
    # The decorated method's type has its own section under a plain heading.
    assert "## Decorated methods" in REFERENCE and "CorvaneDecorator" in REFERENCE


@pytest.mark.parametrize(
    "name, callable_",
    [(name, getattr(CorvaneBase, name)) for name in sorted(vars(CorvaneBase))
     if not name.startswith("_") and callable(getattr(CorvaneBase, name))]
    + [("corvaned", corvaned), ("automagically_corvaned", automagically_corvaned)],
)
def test_headings_give_the_signature_the_module_reports(name, callable_):
    signature = str(inspect.signature(callable_)).replace("(self, /, ", "(").replace("(self, /)", "()")
    assert SECTIONS[name][0] == name + signature


class Geometry(CorvaneBase):
    @corvaned(serialisable=True)
    def base(self):
        return 5

    @corvaned(dependencies=["base"])
    def area(self, width, height=2):
        return self.base() * width * height

    @corvaned()
    def unsaved(self):
        return 1

    def plain(self):
        return 1


def warm():
    g = Geometry()
    g.area(3)
    return g


def emptied():
    g = warm()
    g.clear_cache()
    return g


def source_less():
    exec("from corvane import *\nclass R(CorvaneBase):\n    @automagically_corvaned()\n"
         "    def t(self):\n        return 1\n", {})


class Nosy:
    """A key whose hash reads the instance's store while a change holds it."""

    def __init__(self, target):
        self.target = target

    def __hash__(self):
        self.target.cached_values
        return 1


def mutably_borrowed():
    g = warm()
    g.update_cached_value("base", 7, ignored=Nosy(g))


def borrowed():
    g = warm()

    class Writer:
        def __hash__(self):
            g.update_cached_value("base", 7)
            return 1

    g.get_cached_value("area", width=Writer(), height=2)


# Each case: the section whose table must list it, and what raises.
CASES = [
    ("corvaned", lambda: corvaned(use_cache=1)),
    ("corvaned", lambda: corvaned(use_cache=None)),
    ("corvaned", lambda: type("Broken", (CorvaneBase,), {"total": corvaned(lambda self: 1)})),
    ("corvaned", lambda: corvaned(dependencies=("base",))),
    ("corvaned", lambda: corvaned(dependencies=[1])),
    ("corvaned", lambda: corvaned(dependencies=[("base", {}, 1)])),
    ("corvaned", lambda: corvaned(dependencies=[("base", 1)])),
    ("corvaned", lambda: corvaned(rate=1)),
    ("automagically_corvaned", source_less),
    ("Applying a decorator", lambda: corvaned()(42)),
    ("Applying a decorator", lambda: corvaned(serialisable=True)(lambda self, x: x)),
    ("Applying a decorator", lambda: corvaned()(Geometry.__dict__["base"])),
    ("Decorated methods", lambda: Geometry.__dict__["area"]()),
    ("Decorated methods", lambda: Geometry.__dict__["area"](object(), 3)),
    ("Decorated methods", lambda: warm().area()),
    ("Decorated methods", lambda: warm().area([3])),
    ("Decorated methods", lambda: setattr(warm(), "area", 1)),
    ("Decorated methods", lambda: delattr(warm(), "area")),
    ("Decorated methods", lambda: type(Geometry.__dict__["area"])()),
    ("Decorated methods", borrowed),
    ("Decorated methods", mutably_borrowed),
    ("get_cached_value", lambda: warm().get_cached_value("area", width=3)),
    ("get_cached_value", lambda: warm().get_cached_value(1)),
    ("get_cached_value", lambda: warm().get_cached_value("area", 3)),
    ("is_cached", lambda: warm().is_cached("spot", None)),
    ("is_cached", lambda: warm().is_cached("area", [])),
    ("is_cached", lambda: warm().is_cached("area")),
    ("update_cached_value", lambda: warm().update_cached_value("spot", 1)),
    ("update_cached_value", lambda: emptied().update_cached_value("base", 1)),
    ("update_cached_value", lambda: warm().update_cached_value(1, 1)),
    ("clear_cached_value", lambda: warm().clear_cached_value("spot")),
    ("clear_cached_value", lambda: emptied().clear_cached_value("base")),
    ("clear_cached_value", lambda: warm().clear_cached_value(b"base")),
    ("dump_cache", lambda: warm().dump_cache(order="base")),
    ("dump_cache", lambda: warm().dump_cache(order=[1])),
    ("load_cache", lambda: Geometry().load_cache([])),
    ("load_cache", lambda: Geometry().load_cache({1: 1})),
    ("load_cache", lambda: Geometry().load_cache({"spot": 1})),
    ("load_cache", lambda: Geometry().load_cache({"plain": 1})),
    ("load_cache", lambda: Geometry().load_cache({"unsaved": 1})),
    ("load_cache", lambda: Geometry().load_cache({}, order="base")),
    ("Errors of the store", borrowed),
    ("Errors of the store", mutably_borrowed),
]

# Rows that no short test can reach: a source that inspect returns but that does not
# parse, and more keys on one instance than its store can number.
UNREACHED = {
    ("automagically_corvaned", "ValueError", "Failed to parse source: {}"),
    ("Errors of the store", "MemoryError", "too many distinct call keys on one instance"),
}


def raised(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - every class is compared below
        return error
    raise AssertionError("nothing was raised")


@pytest.mark.parametrize("section, call", CASES, ids=[f"{s}-{i}" for i, (s, _) in enumerate(CASES)])
def test_each_error_is_listed_with_its_class_and_message(section, call):
    error = raised(call)
    message = error.args[0] if isinstance(error, KeyError) else str(error)
    shown = repr(message) if isinstance(error, KeyError) else message
    rows = documented_errors(section)
    assert rows, f"section {section!r} lists no errors"
    assert any(cls == type(error).__name__ and pattern.match(shown) for cls, _, pattern in rows), (
        f"{type(error).__name__}: {shown} is not listed under {section!r} in docs/reference.md"
    )


def test_every_listed_error_is_raised_by_some_case():
    # The other way round: a row whose message the module no longer raises is stale.
    seen = {}
    for section, call in CASES:
        error = raised(call)
        message = error.args[0] if isinstance(error, KeyError) else str(error)
        seen.setdefault(section, []).append(
            (type(error).__name__, repr(message) if isinstance(error, KeyError) else message))
    stale = []
    for section in {s for s, _ in CASES} | {s for s, _, _ in UNREACHED}:
        for cls, message, pattern in documented_errors(section):
            if (section, cls, message) in UNREACHED:
                continue
            if not any(c == cls and pattern.match(m) for c, m in seen.get(section, [])):
                stale.append(f"{section}: {cls}: {message}")
    assert not stale, f"listed in docs/reference.md but raised by no case: {stale}"
