"""Annotated methods are bound and cached without their annotations ever being evaluated.

The annotations below name `Decimal`, which is imported for type checkers only, so evaluating
any of them raises NameError; `seen(...)` annotations record every evaluation. Each annotated
method is compared with its unannotated twin (the same code, defaults and source, without
annotations), which must give the same keys, values and runs.
"""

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


METHODS = [total, price, noted, invoice, wrapping(price)]


def make_class(variant, annotated, **options):
    def __init__(self):
        self.runs = []

    namespace = {f.__name__: variant(**options)(fresh_copy(f, annotated)) for f in METHODS}
    return type("Annotated" if annotated else "Twin", (CorvaneBase,), {"__init__": __init__, **namespace})


VARIANTS = [corvaned, automagically_corvaned]

# (id, method, calls that all bind to one key, the runs the first one makes)
CALLS = [
    ("return only", "total", [((), {})], ["total"]),
    ("parameters, positional", "price", [((3,), {}), ((3, 2), {"fee": 0}), ((), {"amount": 3})], ["price"]),
    ("variable positional", "price", [((3, 4, 5), {}), ((3, 4, 5), {"fee": 0})], ["price"]),
    ("evaluation recorded", "noted", [((), {}), ((1,), {"y": 2}), ((), {"y": 2, "x": 1})], ["noted"]),
    ("calls another method", "invoice", [((4,), {}), ((), {"amount": 4})], ["invoice", "total"]),
    ("bound by inspect", "wrapped_price", [((3,), {"fee": 1}), ((3, 2), {"fee": 1})], ["price"]),
]


@pytest.mark.parametrize("variant", VARIANTS, ids=lambda v: v.__name__)
@pytest.mark.parametrize("method, calls, runs", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_annotated_methods_cache_and_key_like_their_unannotated_twins(variant, method, calls, runs):
    EVALUATED.clear()
    annotated, twin = make_class(variant, True)(), make_class(variant, False)()
    for args, kwargs in calls * 2:
        assert getattr(annotated, method)(*args, **kwargs) == getattr(twin, method)(*args, **kwargs)
    assert annotated.runs == twin.runs == runs
    assert annotated.validation_state == twin.validation_state
    assert annotated.cached_values == twin.cached_values
    assert annotated.dependency_graph == twin.dependency_graph
    # No row wraps `noted`: inspect, which binds wrapped_price, still calls a compiler-made
    # __annotate__ once with the real globals to probe it. The direct binding evaluates nothing.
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


@pytest.mark.parametrize("variant", VARIANTS, ids=lambda v: v.__name__)
def test_annotated_methods_bind_without_asking_inspect(variant, monkeypatch):
    # Annotations not evaluated yet used to send every call, the self-only one included, through
    # inspect (which then evaluated them).
    asked = []
    signature = inspect.signature
    monkeypatch.setattr(inspect, "signature", lambda *a, **kw: asked.append(a) or signature(*a, **kw))
    c = make_class(variant, True)()
    assert (c.total(), c.price(3), c.noted(x=4), c.invoice(1)) == (10, 6, 6, 11)
    assert (c.total(), c.price(3), c.noted(x=4), c.invoice(1)) == (10, 6, 6, 11)
    assert asked == []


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
