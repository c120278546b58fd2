"""Dependencies that automagically_corvaned finds in a method's source text."""

import ast
import contextlib
import importlib.util
import inspect
import itertools
import sys
import textwrap

import pytest

from corvane import CorvaneBase, automagically_corvaned, corvaned

_counter = itertools.count()


def load_module(tmp_path, monkeypatch, source):
    """Imports `source` from a real file so that inspect can read it back."""
    name = f"discovery_case_{next(_counter)}"
    path = tmp_path / f"{name}.py"
    path.write_text(source)
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    monkeypatch.setitem(sys.modules, name, module)
    spec.loader.exec_module(module)
    return module


def discovered(tmp_path, monkeypatch, method_source, options="track_runtime_dependencies=False"):
    """The dependencies of m as the instance records them after one call of m."""
    source = (
        "from corvane import CorvaneBase, automagically_corvaned, corvaned\n\n"
        "class C(CorvaneBase):\n"
        f"    @automagically_corvaned({options})\n"
        + textwrap.indent(textwrap.dedent(method_source).strip() + "\n", "    ")
    )
    obj = load_module(tmp_path, monkeypatch, source).C()
    # The key and its declared edges are registered before the body runs, so a body
    # that fails (most of these call methods that do not exist) still shows them.
    with contextlib.suppress(Exception):
        result = obj.m()
        if inspect.iscoroutine(result):
            result.close()
    (m_key,) = obj.validation_state
    return {node for node, dependents in obj.dependency_graph.items() if m_key in dependents}


BODIES = [
    ("sum", "def m(self):\n    return self.b() + self.a()", {"a", "b"}),
    ("argument_call_not_counted", "def m(self):\n    x = self.load()\n    return self.total(x)", {"load"}),
    ("repeated", "def m(self):\n    self.a()\n    return self.a()", {"a"}),
    ("branches",
     "def m(self):\n    if self.flag:\n        return self.a()\n    else:\n        return self.a()", {"a"}),
    ("chained", "def m(self):\n    return self.items().count()", {"items"}),
    ("nested_in_argument", "def m(self):\n    return self.total(self.base())", {"base"}),
    ("awaited", "async def m(self):\n    return await self.fetch()", {"fetch"}),
    ("nested_def", "def m(self):\n    def inner():\n        return self.c()\n    return inner", {"c"}),
    ("nested_class", "def m(self):\n    class Inner:\n        v = self.e()\n    return Inner", {"e"}),
    ("lambda", "def m(self):\n    return lambda: self.d()", {"d"}),
    ("comprehension", "def m(self):\n    return [self.d() for _ in range(2)]", {"d"}),
    ("self_call", "def m(self):\n    if not self:\n        return self.m()\n    return 0", {"m"}),
    ("attribute_read", "def m(self):\n    return self.x", set()),
    ("positional_argument", "def m(self):\n    return self.x(1)", set()),
    ("keyword_argument", "def m(self):\n    return self.x(k=1)", set()),
    ("unpacked_sequence", "def m(self):\n    return self.x(*())", set()),
    ("unpacked_mapping", "def m(self):\n    return self.x(**{})", set()),
    ("super", "def m(self):\n    return super().x()", set()),
    ("other_name", "def m(self):\n    return other.x()", set()),
    ("getattr", "def m(self):\n    return getattr(self, 'x')()", set()),
    ("attribute_of_attribute", "def m(self):\n    return self.a.b()", set()),
    ("first_parameter_not_self", "def m(this):\n    return this.a()", set()),
    ("decorators_defaults_and_annotations",
     "@(lambda f: f if True else self.deco())\n"
     "def m(self, x: (lambda: self.ann()) = None if True else self.dflt()) -> (lambda: self.ret()):\n"
     "    return 0", set()),
]


@pytest.mark.parametrize(("source", "expected"), [r[1:] for r in BODIES], ids=[r[0] for r in BODIES])
def test_discovered_dependencies(tmp_path, monkeypatch, source, expected):
    assert discovered(tmp_path, monkeypatch, source) == expected


@pytest.mark.parametrize(
    ("options", "expected"),
    [("dependencies=None", {"a", "b"}), ("dependencies=[]", set()), ("dependencies=['z']", {"z"})],
)
def test_declared_dependencies_disable_discovery(tmp_path, monkeypatch, options, expected):
    source = "def m(self):\n    return self.b() + self.a()"
    opts = options + ", track_runtime_dependencies=False"
    assert discovered(tmp_path, monkeypatch, source, opts) == expected


def test_undecorated_dependency_makes_the_method_permanently_invalid(tmp_path, monkeypatch):
    module = load_module(tmp_path, monkeypatch, textwrap.dedent("""
        from corvane import CorvaneBase, automagically_corvaned, corvaned

        class C(CorvaneBase):
            runs = 0

            def plain(self):
                return 1

            @automagically_corvaned()
            def m(self):
                C.runs += 1
                return self.plain()

            @corvaned()
            def same_without_discovery(self):
                return self.plain()
    """))
    obj = module.C()
    assert obj.m() == 1 and obj.m() == 1
    assert module.C.runs == 2
    assert obj.same_without_discovery() == 1
    assert obj.validation_state == {"m": "permanently invalid", "same_without_discovery": "valid"}
    assert obj.dependency_graph == {"m": set(), "plain": {"m"}, "same_without_discovery": set()}


def test_self_call_keeps_the_method_invalid(tmp_path, monkeypatch):
    module = load_module(tmp_path, monkeypatch, textwrap.dedent("""
        from corvane import CorvaneBase, automagically_corvaned

        class C(CorvaneBase):
            runs = 0

            @automagically_corvaned()
            def m(self):
                C.runs += 1
                if C.runs < 0:
                    return self.m()
                return C.runs
    """))
    obj = module.C()
    assert (obj.m(), obj.m()) == (1, 2)
    assert obj.validation_state == {"m": "invalid"}
    assert obj.cached_values == {}


def test_lambda_in_class_body_yields_no_dependencies(tmp_path, monkeypatch):
    module = load_module(tmp_path, monkeypatch, textwrap.dedent("""
        from corvane import CorvaneBase, automagically_corvaned

        class C(CorvaneBase):
            def a(self):
                return 1

            m = automagically_corvaned()(lambda self: self.a())
    """))
    obj = module.C()
    assert obj.m() == 1
    assert obj.dependency_graph == {"<lambda>": set()}
    assert obj.validation_state == {"<lambda>": "valid"}


def exec_made():
    namespace = {}
    exec("def m(self):\n    return self.a()\n", namespace)
    return namespace["m"]


def test_function_without_source(monkeypatch):
    func = exec_made()
    with pytest.raises(OSError) as expected:
        inspect.getsource(func)
    with pytest.raises(type(expected.value)) as info:
        automagically_corvaned()(func)
    assert str(info.value) == str(expected.value)

    # With dependencies declared, or without discovery at all, the source is never asked for.
    def no_source(*args, **kwargs):
        raise AssertionError("getsource called")

    decorated = []
    with monkeypatch.context() as patch:
        patch.setattr(inspect, "getsource", no_source)
        for opts in (automagically_corvaned(dependencies=[]), automagically_corvaned(dependencies=["a"]),
                     corvaned()):
            decorated.append(opts(func))
    for dec in decorated:

        class C(CorvaneBase):
            m = dec

            def a(self):
                return 1

        assert C().m() == 1


unparsable = (
    lambda self: 1)


def test_unparsable_source():
    text = textwrap.dedent(inspect.getsource(unparsable)).strip()
    with pytest.raises(SyntaxError) as parse_error:
        ast.parse(text)
    with pytest.raises(ValueError) as info:
        automagically_corvaned()(unparsable)
    assert str(info.value) == f"Failed to parse source: SyntaxError: {parse_error.value}"
    assert info.value.__cause__ is None
    # With dependencies declared the source is not read, so the same lambda is accepted.
    automagically_corvaned(dependencies=[])(unparsable)


class Parse:
    class Boom(Exception):
        pass

    class Mute(Exception):
        def __str__(self):
            raise RuntimeError("no text")


def sample(self):
    return self.a()


@pytest.mark.parametrize(
    ("error", "message"),
    [
        (Parse.Boom("bad input"), "Failed to parse source: Parse.Boom: bad input"),
        (Parse.Mute(), "Failed to parse source: Parse.Mute: <exception str() failed>"),
    ],
    ids=["qualified_name", "str_fails"],
)
def test_parse_failure_is_rendered_as_text(monkeypatch, error, message):
    seen = []

    def failing_parse(*args, **kwargs):
        seen.append((args, kwargs))
        raise error

    with monkeypatch.context() as patch, pytest.raises(ValueError) as info:
        patch.setattr(ast, "parse", failing_parse)
        automagically_corvaned()(sample)
    assert str(info.value) == message
    assert info.value.__cause__ is None
    # parse gets the dedented, stripped source and nothing else.
    assert seen == [((textwrap.dedent(inspect.getsource(sample)).strip(),), {})]
