"""What the errors say: each mistake's exception class, message and notes, and the warnings about
declared dependencies and dump orders that can never match anything."""

import functools
import warnings

import pytest

from corvane import CorvaneBase, automagically_corvaned, corvaned

NO_KEY = "No cache key found for provided signature"
DEFAULTS_NOTE = "an entry's key holds every parameter, defaults included, so pass each by keyword"


class Inst(CorvaneBase):
    @corvaned(serialisable=True)
    def spot(self):
        return 100.0

    @corvaned()
    def value_at(self, when, rate):
        return self.spot() * (1 + rate) ** when

    @corvaned()
    def scaled(self, x, factor=2):
        return x * factor

    @corvaned()
    def priced(self, qty: "Quantity", /, *, currency: str = "EUR"):  # noqa: F821, never evaluated
        return qty

    def helper(self):
        return 1


class Sub(Inst):
    pass


class Unprintable:
    def __hash__(self):
        return 1

    def __eq__(self, other):
        return self is other

    def __repr__(self):
        raise RuntimeError("no repr")


VALUE_AT = "while calling Inst.value_at(), which takes (self, when, rate)"
# Annotations are never evaluated to bind a call, so the parameter list has none.
PRICED = "while calling Inst.priced(), which takes (self, qty, /, *, currency='EUR')"


def fresh(call):
    return lambda: call(Inst())


def after_scaled(call):
    def run():
        inst = Inst()
        inst.scaled(1)
        return call(inst)
    return run


CASES = [
    # id, what raises, exception class, message, notes
    # -- a cached call whose arguments do not bind: the standard library's message, the method named
    ("missing_argument", fresh(lambda i: i.value_at()), TypeError,
     "missing a required argument: 'when'", [VALUE_AT]),
    ("misspelt_keyword", fresh(lambda i: i.value_at(1, rat=0.03)), TypeError,
     "missing a required argument: 'rate'",
     [VALUE_AT, "Inst.value_at() got an unexpected keyword argument 'rat'; did you mean 'rate'?"]),
    ("unknown_keyword", fresh(lambda i: i.value_at(1, 0.03, horizon=5)), TypeError,
     "got an unexpected keyword argument 'horizon'",
     [VALUE_AT, "Inst.value_at() got an unexpected keyword argument 'horizon'"]),
    ("too_many_positional", fresh(lambda i: i.value_at(1, 2, 3)), TypeError,
     "too many positional arguments", [VALUE_AT]),
    ("defaults_listed", fresh(lambda i: i.scaled(factor=3)), TypeError,
     "missing a required argument: 'x'", ["while calling Inst.scaled(), which takes (self, x, factor=2)"]),
    ("signature_as_written", fresh(lambda i: i.priced()), TypeError, "missing a required argument: 'qty'",
     [PRICED]),
    ("misspelt_keyword_only", fresh(lambda i: i.priced(1, currncy="USD")), TypeError,
     "got an unexpected keyword argument 'currncy'",
     [PRICED, "Inst.priced() got an unexpected keyword argument 'currncy'; did you mean 'currency'?"]),
    ("positional_only_by_keyword", fresh(lambda i: i.priced(qty=1)), TypeError,
     "missing a required positional-only argument: 'qty'",
     [PRICED, "Inst.priced() got some positional-only arguments passed as keyword arguments: 'qty'"]),
    ("subclass_instance", lambda: Sub().value_at(when=1), TypeError,
     "missing a required argument: 'rate'", [VALUE_AT]),
    ("unhashable_argument_is_no_binding_error", fresh(lambda i: i.value_at([], 1)), TypeError,
     "unhashable type: 'list'", []),
    # -- the access methods' KeyError: what was looked up, and which case it is
    ("no_such_method", fresh(lambda i: i.get_cached_value("spto")), KeyError, NO_KEY,
     ["Inst.get_cached_value() found no entry for spto()",
      "Inst has no cached method named 'spto'; did you mean 'spot'?"]),
    ("no_such_method_nothing_near", fresh(lambda i: i.clear_cached_value("forward")), KeyError, NO_KEY,
     ["Inst.clear_cached_value() found no entry for forward()",
      "Inst has no cached method named 'forward'; its cached methods are 'spot', 'value_at', 'scaled' and 'priced'"]),
    ("plain_method", fresh(lambda i: i.is_cached("helper", None)), KeyError, NO_KEY,
     ["Inst.is_cached() found no entry for helper()",
      "Inst has no cached method named 'helper'; its cached methods are 'spot', 'value_at', 'scaled' and 'priced'"]),
    ("never_called", fresh(lambda i: i.get_cached_value("scaled", x=1, factor=2)), KeyError, NO_KEY,
     ["Inst.get_cached_value() found no entry for scaled(x=1, factor=2)",
      "scaled() has no entry on this instance: no call of it, and no dependency naming it, has been made"]),
    ("left_out_default", after_scaled(lambda i: i.get_cached_value("scaled", x=1)), KeyError, NO_KEY,
     ["Inst.get_cached_value() found no entry for scaled(x=1)",
      "left out: factor=2 (its default); " + DEFAULTS_NOTE,
      "nearest stored entry: scaled(factor=2, x=1)"]),
    ("wrong_keyword", after_scaled(lambda i: i.is_cached("scaled", {"x": 1, "factr": 2})), KeyError, NO_KEY,
     ["Inst.is_cached() found no entry for scaled(x=1, factr=2)",
      "scaled() has no parameter 'factr'; did you mean 'factor'?",
      "left out: factor=2 (its default); " + DEFAULTS_NOTE,
      "nearest stored entry: scaled(factor=2, x=1)"]),
    ("call_never_made", after_scaled(lambda i: i.update_cached_value("scaled", 0, x=5, factor=2)), KeyError,
     NO_KEY,
     ["Inst.update_cached_value() found no entry for scaled(x=5, factor=2)",
      "scaled() has entries on this instance, but none for these arguments: that call has not been made",
      "nearest stored entry: scaled(factor=2, x=1)"]),
    ("unprintable_argument", fresh(lambda i: i.get_cached_value("scaled", x=Unprintable(), factor=2)), KeyError,
     NO_KEY,
     ["Inst.get_cached_value() found no entry for scaled(x=<unprintable>, factor=2)",
      "scaled() has no entry on this instance: no call of it, and no dependency naming it, has been made"]),
    ("no_value_to_update", after_scaled(lambda i: (i.clear_cache(), i.update_cached_value("scaled", 0, x=1, factor=2))),
     KeyError, "Cannot update cached value for 'scaled'", []),
    # -- a decorator applied to something that is not a function
    ("decorate_int", lambda: corvaned()(42), AttributeError, "'int' object has no attribute '__name__'",
     ["corvaned() decorates a function, but was given 42 (int), which is not callable"]),
    ("decorate_none", lambda: corvaned()(None), AttributeError, "'NoneType' object has no attribute '__name__'",
     ["corvaned() decorates a function, but was given None (NoneType), which is not callable"]),
    ("decorate_str", lambda: automagically_corvaned()("spot"), AttributeError,
     "'str' object has no attribute '__name__'",
     ["automagically_corvaned() decorates a function, but was given 'spot' (str), which is not callable"]),
    ("decorate_partial", lambda: corvaned()(functools.partial(int)), AttributeError,
     "'functools.partial' object has no attribute '__name__'",
     ["corvaned() keys a method's entries by its function's __name__, and was given "
      "functools.partial(<class 'int'>) (partial), which has none"]),
    # -- load_cache: the nearest serialisable method
    ("load_misspelt", fresh(lambda i: i.load_cache({"spto": 1.0})), AttributeError,
     "type object 'Inst' has no attribute 'spto'",
     ["'spto' names no serialisable cached method of Inst; did you mean 'spot'?"]),
    ("load_not_serialisable", fresh(lambda i: i.load_cache({"scaled": 1.0})), ValueError,
     "Method 'scaled' is not marked as serialisable",
     ["'scaled' names no serialisable cached method of Inst; they are 'spot'"]),
    ("load_plain_method", fresh(lambda i: i.load_cache({"helper": 1.0})), ValueError,
     "Method 'helper' is not decorated with @corvaned",
     ["'helper' names no serialisable cached method of Inst; they are 'spot'"]),
]


@pytest.mark.parametrize(("call", "exc_type", "message", "notes"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_error(call, exc_type, message, notes):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # none of these mistakes warns besides raising
        with pytest.raises(exc_type) as info:
            call()
    assert type(info.value) is exc_type
    assert info.value.args == (message,)
    assert getattr(info.value, "__notes__", []) == notes


# ---- warnings ------------------------------------------------------------------------------------

def dependent_of(*dependencies):
    """A class whose method `total` declares `dependencies` on the cached methods of Inst."""
    class Model(Inst):
        @corvaned(dependencies=list(dependencies))
        def total(self):
            return 1
    return Model


# The class and the method are named by their qualified names, as the interpreter's own errors name
# them: here "dependent_of.<locals>.Model".
RUNS_AGAIN = "{m}.total() runs again on every call"
WARNING_CASES = [
    ("misspelt_method", ["spto"],
     ["{m}.total() depends on 'spto', which names no cached method of {m}, so it is never computed and "
      + RUNS_AGAIN + "; did you mean 'spot'?"]),
    ("plain_method", ["helper"],
     ["{m}.total() depends on 'helper', which names no cached method of {m}, so it is never computed and "
      + RUNS_AGAIN]),
    ("misspelt_keyword", [("value_at", {"when": 1, "rat": 0.03})],
     ["{m}.total() depends on value_at(rat=0.03, when=1), but value_at() has no parameter 'rat', so no call "
      "has that key and " + RUNS_AGAIN + "; did you mean 'rate'?"]),
    ("left_out_default", [("scaled", {"x": 1})],
     ["{m}.total() depends on scaled(x=1), which leaves out 'factor'; a call's key holds every parameter, "
      "defaults included, so no call has that key and " + RUNS_AGAIN]),
    ("several", ["spot", "spto", ("scaled", {"x": 1, "factor": 2}), ("scaled", {"x": 1})],
     ["{m}.total() depends on 'spto', which names no cached method of {m}, so it is never computed and "
      + RUNS_AGAIN + "; did you mean 'spot'?",
      "{m}.total() depends on scaled(x=1), which leaves out 'factor'; a call's key holds every parameter, "
      "defaults included, so no call has that key and " + RUNS_AGAIN]),
    ("all_met", ["spot", ("value_at", {"when": 1, "rate": 0.03}), ("scaled", {"x": 1, "factor": 2})], []),
]


def warnings_of(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    assert all(w.category is RuntimeWarning for w in caught)
    return [str(w.message) for w in caught]


@pytest.mark.parametrize(("dependencies", "messages"), [c[1:] for c in WARNING_CASES], ids=[c[0] for c in WARNING_CASES])
def test_declared_dependency_warning(dependencies, messages):
    model = dependent_of(*dependencies)
    m = model()
    assert warnings_of(m.total) == [text.format(m=model.__qualname__) for text in messages]
    # Once per class and method: not again for this instance, nor for another one.
    assert warnings_of(lambda: (m.total(), model().total(), model().total())) == []


def test_dependency_warning_is_per_class_and_only_for_names_the_class_lacks():
    class Base(CorvaneBase):
        @corvaned(dependencies=["extra"])  # only the subclass defines it
        def total(self):
            return 1

    class Extended(Base):
        @corvaned()
        def extra(self):
            return 2

    class Plain(Base):
        pass

    assert warnings_of(lambda: (Extended().total(), Extended().total())) == []
    expected = "{base}.total() depends on 'extra', which names no cached method of {cls}, so it is never " \
               "computed and {base}.total() runs again on every call"
    assert warnings_of(lambda: (Base().total(), Base().total())) == [
        expected.format(base=Base.__qualname__, cls=Base.__qualname__)]
    assert warnings_of(lambda: (Plain().total(), Plain().total())) == [
        expected.format(base=Base.__qualname__, cls=Plain.__qualname__)]
    # The subclass's instances work from the checked dependency as ever.
    e = Extended()
    e.extra()
    e.total()
    assert e.validation_state == {"extra": "valid", "total": "valid"}


def test_dependency_warning_as_error_ends_the_call_cleanly():
    runs = []

    class Model(CorvaneBase):
        @corvaned(dependencies=["spto"])
        def total(self):
            runs.append(1)
            return 1

    m = Model()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="names no cached method of "):
            m.total()
    assert runs == []  # the body did not run
    # Nothing is left on the call stack: a later call runs, and is not taken as a nested one.
    assert warnings_of(m.total) == []
    assert runs == [1]
    assert m.dependency_graph == {"spto": {"total"}, "total": set()}


def test_discovered_dependencies_are_not_checked():
    class Model(CorvaneBase):
        def helper(self):
            return 1

        @automagically_corvaned()
        def total(self):
            return self.helper()

    assert warnings_of(Model().total) == []


def test_dump_order_warns_for_each_name_it_ignores():
    class Model(Inst):
        @corvaned(serialisable=True)
        def curve(self):
            return 1.0

    m = Model()
    of = "which names no serialisable cached method of " + Model.__qualname__
    assert warnings_of(lambda: m.dump_cache(order=["spto", "curve", "spto", "scaled", "nothing"])) == [
        f"dump_cache(order=...) ignores 'spto', {of}; did you mean 'spot'?",
        f"dump_cache(order=...) ignores 'scaled', {of}",
        f"dump_cache(order=...) ignores 'nothing', {of}",
    ]
    # The dump itself is as without the warnings, the ordered name first.
    assert list(m.dump_cache(order=["curve"])) == ["curve", "spot"]
    assert warnings_of(lambda: m.dump_cache(order=["curve", "spot"])) == []
