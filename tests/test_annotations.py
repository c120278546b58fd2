"""Annotated methods are bound and cached without their annotations ever being evaluated.

The annotations below name `Decimal`, which is imported for type checkers only, so evaluating
any of them raises NameError; `seen(...)` annotations record every evaluation, and `boom(...)`
ones record it and raise. Each annotated method is compared with its unannotated twin (the same
code, defaults and source, without annotations), which must give the same keys, values and runs,
on every way a method's signature is found: its own code, with an attribute set on it, through a
`__wrapped__` chain (functools.wraps, functools.cache, a wrapper object), and an explicit
`__signature__`.
"""

import functools
import inspect
import types
from typing import TYPE_CHECKING

import pytest

from corvane import CorvaneBase, automagically_corvaned, corvaned

if TYPE_CHECKING:
    from decimal import Decimal

EVALUATED = []


def seen(label):
    EVALUATED.append(label)
    return int


def total(self) -> Decimal:
    self.runs.append("total")
    return 10


def price(self, amount: Decimal, rate: "Decimal" = 2, *extra: Decimal, fee: Decimal = 0) -> "Decimal":
    self.runs.append("price")
    return amount * rate + fee + sum(extra)


def noted(self, x: seen("x") = 1, *, y: seen("y") = 2) -> seen("return"):
    self.runs.append("noted")
    return x + y


def boom(label):
    EVALUATED.append(label)
    raise ZeroDivisionError(label)


def risky(self, x: boom("x") = 1, *rest: boom("rest")) -> boom("return"):
    self.runs.append("risky")
    return x + sum(rest)


def invoice(self, amount: Decimal) -> Decimal:
    self.runs.append("invoice")
    return self.total() + amount


def wrapping(inner):
    """A wrapper with inner's signature through __wrapped__, which only inspect can bind."""

    def wrapper(self, *args, **kwargs):
        return inner(self, *args, **kwargs)

    wrapper.__wrapped__ = inner
    wrapper.__name__ = "wrapped_" + inner.__name__
    return wrapper


def fresh_copy(func, annotated):
    """A new function with func's code, defaults and source; with its annotations not evaluated
    yet (whatever happened to func's) or without any."""
    copy = types.FunctionType(func.__code__, func.__globals__, func.__name__, func.__defaults__,
                              func.__closure__, func.__kwdefaults__)
    if annotated:
        copy.__annotate__ = func.__annotate__
    else:
        assert copy.__annotate__ is None and copy.__annotations__ == {}
    if "__wrapped__" in func.__dict__:
        copy.__dict__.update(func.__dict__, __wrapped__=fresh_copy(func.__wrapped__, annotated))
    return copy


METHODS = [total, price, noted, risky, invoice, wrapping(price)]


def with_attribute(func, annotated):
    func.tag = 1
    return func


def passed_through(func, annotated):
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    return wrapper


class Logged:
    """A wrapper object, as a decorator class makes one: a __wrapped__ attribute and a __call__."""

    def __init__(self, func):
        functools.update_wrapper(self, func)

    def __call__(self, *args, **kwargs):
        return self.__wrapped__(*args, **kwargs)


def with_explicit_signature(func, annotated):
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    wrapper.__name__ = func.__name__
    # The unannotated twin's signature: asking inspect for the annotated one would evaluate.
    wrapper.__signature__ = inspect.signature(fresh_copy(func, annotated=False))
    return wrapper


# How each method reaches the decorator (every way of finding its signature but inspect's own).
PATHS = {
    "plain": lambda func, annotated: func,
    "with an attribute": with_attribute,
    "functools.wraps": passed_through,
    "functools.cache": lambda func, annotated: functools.cache(func),
    "wrapper object": lambda func, annotated: Logged(func),
    "explicit __signature__": with_explicit_signature,
}


def make_class(variant, annotated, path="plain", **options):
    def __init__(self):
        self.runs = []

    namespace = {f.__name__: variant(**options)(PATHS[path](fresh_copy(f, annotated), annotated)) for f in METHODS}
    return type("Annotated" if annotated else "Twin", (CorvaneBase,), {"__init__": __init__, **namespace})


VARIANTS = [corvaned, automagically_corvaned]

# (id, method, calls that all bind to one key, the runs the first one makes)
CALLS = [
    ("return only", "total", [((), {})], ["total"]),
    ("parameters, positional", "price", [((3,), {}), ((3, 2), {"fee": 0}), ((), {"amount": 3})], ["price"]),
    ("variable positional", "price", [((3, 4, 5), {}), ((3, 4, 5), {"fee": 0})], ["price"]),
    ("evaluation recorded", "noted", [((), {}), ((1,), {"y": 2}), ((), {"y": 2, "x": 1})], ["noted"]),
    ("evaluation raises", "risky", [((), {}), ((1,), {}), ((), {"x": 1})], ["risky"]),
    ("a call that does not bind", "risky", [((), {"y": 1})], []),
    ("calls another method", "invoice", [((4,), {}), ((), {"amount": 4})], ["invoice", "total"]),
    ("bound by inspect", "wrapped_price", [((3,), {"fee": 1}), ((3, 2), {"fee": 1})], ["price"]),
]


def outcome(method, args, kwargs):
    try:
        return "returns", method(*args, **kwargs)
    except TypeError as e:  # a call that does not bind: inspect's message
        return "raises", str(e)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("variant", VARIANTS, ids=lambda v: v.__name__)
@pytest.mark.parametrize("method, calls, runs", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_annotated_methods_cache_and_key_like_their_unannotated_twins(variant, path, method, calls, runs):
    EVALUATED.clear()
    annotated, twin = make_class(variant, True, path)(), make_class(variant, False, path)()
    for args, kwargs in calls * 2:
        assert outcome(getattr(annotated, method), args, kwargs) == outcome(getattr(twin, method), args, kwargs)
    assert annotated.runs == twin.runs == runs
    assert annotated.validation_state == twin.validation_state
    assert annotated.cached_values == twin.cached_values
    assert annotated.dependency_graph == twin.dependency_graph
    # Not one annotation ran, not even to be given up on.
    assert EVALUATED == []


def test_the_keys_of_annotated_methods():
    c = make_class(automagically_corvaned, True)()
    c.price(3, 4, 5)
    c.noted()
    c.invoice(4)
    assert c.validation_state == {
        ("price", (("amount", 3), ("extra", (5,)), ("fee", 0), ("rate", 4))): "valid",
        ("noted", (("x", 1), ("y", 2))): "valid",
        ("invoice", (("amount", 4),)): "valid",
        "total": "valid",
    }
    assert ("invoice", (("amount", 4),)) in c.dependency_graph["total"]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("variant", VARIANTS, ids=lambda v: v.__name__)
def test_annotated_methods_bind_without_asking_inspect(variant, path, monkeypatch):
    # Annotations not evaluated yet used to send every call, the self-only one included, through
    # inspect (which then evaluated them); so did any function with something in its __dict__.
    c = make_class(variant, True, path)()
    asked = []
    signature = inspect.signature
    monkeypatch.setattr(inspect, "signature", lambda *a, **kw: asked.append(a) or signature(*a, **kw))
    for _ in range(2):
        assert (c.total(), c.price(3), c.noted(x=4), c.invoice(1), c.wrapped_price(3, fee=1)) == (10, 6, 6, 11, 7)
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'zz'"):
        c.price(3, zz=1)
    assert asked == []


def test_a_callable_only_inspect_reads_is_asked_once(monkeypatch):
    """A partial given a name is bound through inspect.signature, asked for it once, not on every
    call; its keys are those of its unannotated twin."""

    def make(annotated):
        func = functools.partial(fresh_copy(noted, annotated))
        func.__name__ = "noted"
        return type("P", (CorvaneBase,), {"__init__": lambda self: setattr(self, "runs", []),
                                          "noted": corvaned()(func)})()

    asked = []
    signature = inspect.signature
    monkeypatch.setattr(inspect, "signature", lambda *a, **kw: asked.append(a) or signature(*a, **kw))
    annotated, twin = make(True), make(False)
    for args, kwargs in [((), {}), ((1,), {"y": 2}), ((5,), {})] * 3:
        assert annotated.noted(*args, **kwargs) == twin.noted(*args, **kwargs)
    assert annotated.validation_state == twin.validation_state
    assert annotated.runs == twin.runs == ["noted", "noted"]
    assert len(asked) == 2  # once for each of the two


@pytest.mark.parametrize("variant", VARIANTS, ids=lambda v: v.__name__)
@pytest.mark.parametrize("func", [total, wrapping(total)], ids=["plain", "bound by inspect"])
def test_an_annotated_serialisable_method_dumps_and_loads(variant, func):
    name = func.__name__
    cls = type("S", (CorvaneBase,), {"__init__": lambda self: setattr(self, "runs", []),
                                     name: variant(serialisable=True)(fresh_copy(func, True))})
    obj = cls()
    assert obj.dump_cache() == {name: 10}
    assert obj.dump_cache() == {name: 10}
    assert obj.runs == ["total"]
    fresh = cls()
    fresh.load_cache({name: 11})  # the loaded method's signature is checked again
    assert getattr(fresh, name)() == 11
    assert fresh.runs == ["total"]


@pytest.mark.parametrize("variant", VARIANTS, ids=lambda v: v.__name__)
@pytest.mark.parametrize("func", [price, wrapping(price)], ids=["plain", "bound by inspect"])
def test_an_annotated_method_with_parameters_is_refused_as_serialisable(variant, func):
    with pytest.raises(ValueError) as info:
        variant(serialisable=True)(fresh_copy(func, True))
    assert str(info.value) == ("Serialisable method must have exactly one parameter named 'self', "
                               'got: ["self", "amount", "rate", "extra", "fee"]')
