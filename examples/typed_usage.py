"""corvane with type annotations: the whole public interface, written so that
`mypy --strict` accepts it against the stub in stubs/corvane.pyi.

A decorated method keeps the decorated function's types: through an
instance it is checked as a method with the function's parameters and result,
through the class it takes the instance first. `assert_type` states what the
checker infers; at run time it only returns its argument.

Run it with `python3.14 examples/typed_usage.py`; `tools/typecheck.sh`
type-checks it.
"""

import pickle
from typing import Any, assert_type

from corvane import CorvaneBase, automagically_corvaned, corvaned


class Invoice(CorvaneBase):
    def __init__(self, prices: tuple[float, ...], tax_rate: float) -> None:
        self.prices = prices
        self.tax_rate = tax_rate
        self.runs: dict[str, int] = {}

    def _count(self, name: str) -> None:
        self.runs[name] = self.runs.get(name, 0) + 1

    @corvaned(serialisable=True)
    def subtotal(self) -> float:
        self._count("subtotal")
        return sum(self.prices)

    # Discovered from the source: the body calls self.subtotal().
    @automagically_corvaned(serialisable=True)
    def tax(self) -> float:
        self._count("tax")
        return self.subtotal() * self.tax_rate

    @corvaned(dependencies=["subtotal", "tax"], serialisable=True)
    def total(self) -> float:
        self._count("total")
        return self.subtotal() + self.tax()

    @corvaned(track_runtime_dependencies=True)
    def in_instalments(self, count: int, fee: float = 0.0) -> float:
        self._count("in_instalments")
        return self.total() / count + fee

    @corvaned(use_cache=False)
    def summary(self) -> str:
        return f"{len(self.prices)} items, total {self.total():.2f}"


def main() -> None:
    invoice = Invoice((10.0, 20.0, 30.0), 0.25)

    total = invoice.total()
    assert_type(total, float)
    assert total == 75.0
    monthly = invoice.in_instalments(3)
    assert_type(monthly, float)
    assert monthly == 25.0
    assert invoice.in_instalments(count=3, fee=0.0) == monthly  # same call key
    # Through the class, the method takes the instance first.
    assert_type(Invoice.in_instalments(invoice, 3, fee=0.0), float)
    summary = invoice.summary()
    assert_type(summary, str)
    assert summary == "3 items, total 75.00"
    assert invoice.runs == {"total": 1, "subtotal": 1, "tax": 1, "in_instalments": 1}

    # Access methods: entries are named by method name and keyword arguments,
    # defaults included.
    cached = invoice.get_cached_value("in_instalments", count=3, fee=0.0)
    assert cached == 25.0
    assert invoice.is_cached("total", None)
    assert invoice.is_cached("in_instalments", {"count": 3, "fee": 0.0})

    # Introspection: plain dicts, keyed by the method name for calls without
    # arguments and by the whole call key otherwise.
    key = ("in_instalments", (("count", 3), ("fee", 0.0)))
    states = invoice.validation_state
    assert_type(states, dict[Any, Any])
    assert states["total"] == "valid" and states[key] == "valid"
    assert states["summary"] == "permanently invalid"
    graph = invoice.dependency_graph
    assert graph["subtotal"] == {"tax", "total"}
    assert key in graph["total"]
    values = invoice.cached_values
    assert values["subtotal"] == 60.0 and "summary" not in values

    # An update invalidates everything that depends on the updated entry.
    invoice.update_cached_value("subtotal", 100.0)
    assert invoice.validation_state["tax"] == "invalid"
    assert invoice.validation_state[key] == "invalid"
    assert invoice.total() == 125.0
    invoice.clear_cached_value("tax")
    assert not invoice.is_cached("tax", None)

    # Persistence: dump to a dict, pickle it, load it into another instance.
    dumped = invoice.dump_cache(order=["subtotal", "tax", "total"])
    assert list(dumped) == ["subtotal", "tax", "total"]
    restored = Invoice((), 0.0)
    restored.load_cache(pickle.loads(pickle.dumps(dumped)), order=["subtotal", "tax", "total"])
    assert restored.total() == 125.0
    assert restored.runs == {"subtotal": 1, "tax": 1, "total": 1}  # computed once by the load

    invoice.clear_cache()
    assert invoice.cached_values == {}
    print("typed_usage OK")


if __name__ == "__main__":
    main()
