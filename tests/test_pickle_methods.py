"""A decorated method as tools and pickle see it: the function's attributes on the decorator (as
functools.wraps gives a wrapper), a bound method pickled as a method, the decorator and its
options reduced to the calls that make them (dependencies found in the source travel as found),
and a class shipped by value with cloudpickle to a process that has no source for it."""

import ast
import contextlib
import functools
import gc
import inspect
import io
import pickle
import textwrap
import types
import warnings

import pytest

import corvane
from corvane import CorvaneBase, CorvaneDecorator, automagically_corvaned, corvaned

from support import run_child

PROTOCOLS = range(2, pickle.HIGHEST_PROTOCOL + 1)


class Shapes(CorvaneBase):
    def __init__(self, scale=1):
        self.scale = scale

    def __reduce_ex__(self, protocol):  # its own, whatever instances do: a fresh copy
        return Shapes, (self.scale,)

    @corvaned()
    def area(self, width: int, height: int = 2) -> int:
        """The area of a rectangle."""
        return self.scale * width * height

    @corvaned(serialisable=True)
    def base(self):
        return 10 * self.scale

    @automagically_corvaned()
    def total(self):
        return self.base() + self.area(1)


class Bare(CorvaneBase):
    """No pickling recipe of its own."""

    @corvaned()
    def m(self):
        return 1


def instances_pickle():
    try:
        pickle.dumps(Bare())
    except TypeError:
        return False
    return True


# ---- the function's attributes ---------------------------------------------------------------


def documented(self, x: int) -> int:
    """Some text."""
    return x


documented.note = "kept"


def undocumented(self):
    return 1


def generic[T](self, x: T) -> T:
    return x


@functools.wraps(documented)
def wrapper(self, x):
    return documented(self, x)


class NamedCallable:
    __name__ = "named"

    def __call__(this, self):
        return 42


class Plain:
    """Whatever functools.update_wrapper sets lands in this object's own dict."""


@pytest.mark.parametrize(
    "func", [documented, undocumented, generic, wrapper, NamedCallable()],
    ids=["documented", "undocumented", "generic", "wraps_wrapper", "named_callable"],
)
def test_the_decorator_carries_what_functools_wraps_copies(func):
    dec = corvaned()(func)
    expected = vars(functools.update_wrapper(Plain(), func))
    assert vars(dec) == expected
    for name, value in expected.items():
        assert getattr(dec, name) is value, name
    assert dec.__wrapped__ is func
    # The type keeps its own: a descriptor for these in the type would have stood for both.
    assert (CorvaneDecorator.__module__, CorvaneDecorator.__doc__, CorvaneDecorator.__name__) == (
        "corvane", "", "CorvaneDecorator")


def test_copying_gives_the_function_no_dict():
    # A function makes its __dict__ when first asked for it, and a call reads a function that has
    # one in full (it might hold a __wrapped__); update_wrapper would make it.
    def bare(self):
        return 1

    corvaned()(bare)
    dicts = [r for r in gc.get_referents(bare) if type(r) is dict]
    assert all(r is bare.__globals__ or r is bare.__builtins__ for r in dicts)


def test_the_attributes_are_copies_and_the_key_keeps_the_name_read_at_decoration():
    class C(CorvaneBase):
        @corvaned()
        def m(self):
            return 1

    dec = C.__dict__["m"]
    dec.__name__ = "renamed"
    dec.__doc__ = "Changed."
    obj = C()
    assert obj.m() == 1 and obj.m.__doc__ == "Changed."
    assert obj.cached_values == {"m": 1}
    assert dec.__wrapped__.__name__ == "m" and dec.__wrapped__.__doc__ is None


def test_tools_see_the_function_through_a_bound_method():
    s = Shapes()
    assert str(inspect.signature(s.area)) == "(width: int, height: int = 2) -> int"
    assert str(inspect.signature(Shapes.area)) == "(self, width: int, height: int = 2) -> int"
    assert inspect.unwrap(Shapes.area) is Shapes.__dict__["area"].__wrapped__
    assert inspect.get_annotations(Shapes.area) == {"width": int, "height": int, "return": int}
    shown = io.StringIO()
    with contextlib.redirect_stdout(shown):
        help(s.area)
    assert "area(width: int, height: int = 2) -> int method of" in shown.getvalue()
    assert "The area of a rectangle." in shown.getvalue()
    assert inspect.getdoc(Shapes.area) == "The area of a rectangle."


# ---- a bound method ----------------------------------------------------------------------------


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize(("name", "args"), [("area", (4,)), ("total", ())])
def test_a_bound_method_pickles_as_getattr_of_its_instance(name, args, protocol):
    s = Shapes(3)
    assert s.total() == 36
    bound = getattr(s, name)
    assert bound.__reduce__() == (getattr, (s, name))
    loaded = pickle.loads(pickle.dumps(bound, protocol))
    assert type(loaded) is types.MethodType
    assert loaded.__func__ is Shapes.__dict__[name]
    assert loaded.__self__ is not s and loaded.__self__.scale == 3
    assert loaded.__self__.cached_values == {}  # what Shapes.__reduce_ex__ sends
    assert loaded(*args) == bound(*args)


@pytest.mark.skipif(not instances_pickle(),
                    reason="pickle.dumps(instance) needs a __getstate__ of its class until instances pickle as they are")
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_bound_method_of_an_instance_pickled_as_it_is(protocol):
    obj = Bare()
    assert obj.m() == 1
    loaded = pickle.loads(pickle.dumps(obj.m, protocol))
    assert type(loaded.__self__) is Bare and loaded() == 1


def test_a_decorator_itself_pickles_only_where_its_function_does():
    # By value, as (options, (func,)): the function of a method has the method's qualified name,
    # which names the decorator, so pickle refuses it; the class goes by reference anyway, and
    # cloudpickle sends a class of __main__ by value (below).
    with pytest.raises(pickle.PicklingError, match="not the same object"):
        pickle.dumps(Shapes.__dict__["area"])
    assert pickle.loads(pickle.dumps(Shapes)) is Shapes


# ---- reductions of options and decorators -------------------------------------------------------


class Parts(CorvaneBase):
    """What the method under test calls."""

    def __init__(self):
        self.runs = 0

    @corvaned(serialisable=True)
    def base(self):
        return 2

    @corvaned()
    def scaled(self, k=1):
        return k * self.base()

    def helper(self):  # plain: a dependency on it names no cached method
        return 1


def method(self):
    self.runs += 1
    return self.base() + self.scaled(k=1) + self.helper()


def normal(report):
    """A report with its sets sorted, comparable across runs."""
    return sorted((repr(k), sorted(map(repr, v)) if isinstance(v, set) else v) for k, v in report.items())


def transcript(dec):
    """What a class with `dec` as its method does, warnings included."""
    obj = type("Made", (Parts,), {"method": dec})()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        results = [obj.method(), obj.method()]
        before = (normal(obj.dependency_graph), normal(obj.validation_state))
        obj.update_cached_value("base", 5)
        after = normal(obj.validation_state)
        results.append(obj.method())
        dumped = obj.dump_cache()
    return results, obj.runs, before, after, dumped, [str(w.message) for w in caught]


OPTIONS = {
    "plain": lambda: corvaned(),
    "uncached": lambda: corvaned(use_cache=False),
    "declared": lambda: corvaned(dependencies=["base", ("scaled", {"k": 1}), "helper"]),
    "tracking": lambda: corvaned(track_runtime_dependencies=True),
    "serialisable": lambda: corvaned(serialisable=True),
    "discovering": lambda: automagically_corvaned(),
    "discovering_untracked": lambda: automagically_corvaned(track_runtime_dependencies=False),
    "automagic_declared": lambda: automagically_corvaned(dependencies=["helper"]),
    "automagic_none": lambda: automagically_corvaned(dependencies=[]),
    "as_discovered": lambda: corvane._as_discovered(True, ["base", "helper"], False, False),
}


def refuse_source(*args):
    raise AssertionError("the source was read")


def reduction_of(dec):
    options, args = dec.__reduce__()
    return options.__reduce__(), args


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("name", OPTIONS)
def test_options_and_decorators_round_trip_and_behave_as_before(name, protocol, monkeypatch):
    options = OPTIONS[name]()
    dec = options(method)
    with monkeypatch.context() as patched:
        patched.setattr(inspect, "getsource", refuse_source)
        loaded_options = pickle.loads(pickle.dumps(options, protocol))
        loaded_dec = pickle.loads(pickle.dumps(dec, protocol))
    assert type(loaded_options) is type(options)
    assert loaded_options.__reduce__() == options.__reduce__()
    assert type(loaded_dec) is CorvaneDecorator and loaded_dec is not dec
    assert loaded_dec.__wrapped__ is method
    assert reduction_of(loaded_dec) == reduction_of(dec)
    expected = transcript(dec)
    assert transcript(loaded_options(method)) == expected
    assert transcript(loaded_dec) == expected


REDUCTIONS = [
    ("corvaned", corvaned(), (corvaned, (True, [], False, False))),
    ("automagic", automagically_corvaned(), (automagically_corvaned, (True, None, True, False))),
    ("automagic_none", automagically_corvaned(dependencies=[]), (automagically_corvaned, (True, [], True, False))),
    ("entries", corvaned(False, ["a", ("b", {"x": 1}), ("c", {})], True, True),
     (corvaned, (False, ["a", ("b", {"x": 1}), "c"], True, True))),
    ("as_discovered", corvane._as_discovered(True, ["a"], True, False),
     (corvane._as_discovered, (True, ["a"], True, False))),
    # A decorator's options are written out from its keys: keywords sorted, `self` left out.
    ("declared_decorator", corvaned(dependencies=[("b", {"y": 2, "self": 0, "x": 1})])(method),
     ((corvaned, (True, [("b", {"x": 1, "y": 2})], False, False)), (method,))),
    ("plain_decorator", automagically_corvaned(dependencies=[], use_cache=False)(method),
     ((corvaned, (False, [], True, False)), (method,))),
    ("discovered_decorator", automagically_corvaned()(method),
     ((corvane._as_discovered, (True, ["base", "helper"], True, False)), (method,))),
]


@pytest.mark.parametrize(("made", "expected"), [r[1:] for r in REDUCTIONS], ids=[r[0] for r in REDUCTIONS])
def test_the_reductions_are_the_calls_that_make_them(made, expected):
    reduced = reduction_of(made) if isinstance(made, CorvaneDecorator) else made.__reduce__()
    assert reduced == expected


def test_the_private_constructor_takes_its_four_options():
    with pytest.raises(TypeError, match=r"^_as_discovered\(\) takes 4 or 5 positional arguments \(2 given\)$"):
        corvane._as_discovered(True, ["a"])
    with pytest.raises(TypeError, match="'None' is not an instance of 'list'"):
        corvane._as_discovered(True, None, True, False)


# ---- a class by value ----------------------------------------------------------------------------

# Run as __main__ from a file, so that automagically_corvaned reads `total` from it and
# cloudpickle sends the class by value.
SCRIPT = '''
import warnings
from corvane import CorvaneBase, automagically_corvaned, corvaned


class Model(CorvaneBase):
    def __init__(self, n):
        self.n = n

    def __getstate__(self):
        return self.__dict__

    @corvaned(serialisable=True)
    def base(self):
        return self.n

    @corvaned(dependencies=["base", "helper"])
    def double(self):
        return 2 * self.base()

    @automagically_corvaned()
    def total(self):
        return self.base() + self.double() + self.helper()

    def helper(self):
        return 1
'''

TRANSCRIPT = '''
def transcript(Model):
    def normal(report):
        return sorted((repr(k), sorted(map(repr, v)) if isinstance(v, set) else v) for k, v in report.items())

    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m = Model(3)
        results = [m.total(), m.double(), m.total()]
        before = normal(m.dependency_graph), normal(m.validation_state)
        m.update_cached_value("base", 5)
        after = normal(m.validation_state)
        results.append(m.total())
    return repr((results, before, after, m.dump_cache(), [str(w.message) for w in caught]))
'''


def test_cloudpickle_ships_a_class_of_main_by_value_to_a_process_without_its_source(tmp_path):
    pytest.importorskip("cloudpickle")
    script, shipped, seen = tmp_path / "model.py", tmp_path / "model.pickle", tmp_path / "transcript.txt"
    script.write_text(SCRIPT)
    code, out, err = run_child(textwrap.dedent(f"""
        import runpy
        import cloudpickle
        Model = runpy.run_path({str(script)!r}, run_name="__main__")["Model"]
        assert Model.__module__ == "__main__"
        with open({str(shipped)!r}, "wb") as f:
            cloudpickle.dump((Model, Model(4).total), f)
    """) + TRANSCRIPT + textwrap.dedent(f"""
        with open({str(seen)!r}, "w") as f:
            f.write(transcript(Model))
    """))
    assert code == 0, err
    script.unlink()
    code, out, err = run_child(textwrap.dedent(f"""
        import inspect
        import pickle
        import corvane

        def refuse(*args):
            raise AssertionError("the source was read")

        inspect.getsource = refuse
        with open({str(shipped)!r}, "rb") as f:
            Model, bound = pickle.load(f)
        assert Model.__module__ == "__main__" and Model.__qualname__ == "Model"
        options, _ = Model.__dict__["total"].__reduce__()
        assert options.__reduce__()[0] is corvane._as_discovered
    """) + TRANSCRIPT + textwrap.dedent("""
        seen = transcript(Model)  # first, as in the first process: a class is checked once
        assert bound() == 4 + 8 + 1 and type(bound.__self__) is Model
        print(seen)
    """))
    assert code == 0, err
    assert out.strip() == seen.read_text()
    _, (graph, _), _, _, caught = ast.literal_eval(out)
    # The dependencies found in the source are in place, and still unchecked: `helper` is a
    # plain method, and only the method that declares it is warned about.
    assert ("'helper'", ["'double'", "'total'"]) in graph
    assert [message.split(" depends on ")[0] for message in caught] == ["Model.double()"]
