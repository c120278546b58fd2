"""Draw the dependency graph of a corvane instance with Graphviz.

Every registered call becomes a node, coloured by its validation state, with
its stored value (if any) under its name; an arrow runs from each value to
each value that depends on it, so invalidation travels along the arrows.

usage: python3.14 examples/dependency_graph.py [OUTPUT]

OUTPUT ends in .svg or .png (default: dependency_graph.svg in the current
directory). Needs the Graphviz `dot` program on PATH.
"""

import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any

from corvane import CorvaneBase, automagically_corvaned, corvaned

# Fill colour and border style per validation state; "no state" is a call that
# is known only as a declared dependency and has never been computed.
STYLES = {
    "valid": ("#b7e4b0", "solid", "valid"),
    "invalid": ("#ffd98e", "solid", "invalid"),
    "permanently invalid": ("#f4a6a6", "solid", "permanently invalid"),
    None: ("#ffffff", "dashed", "no state"),
}
FORMATS = {".svg": "svg", ".png": "png"}


def call_label(report_key: Any) -> str:
    """'total' -> 'total()'; ('share', (('item', 'tea'),)) -> "share(item='tea')"."""
    if isinstance(report_key, str):
        return f"{report_key}()"
    name, pairs = report_key
    args = ", ".join(f"{param}={value!r}" for param, value in pairs)
    return f"{name}({args})"


def value_label(value: Any, limit: int = 28) -> str:
    text = repr(value)
    if len(text) <= limit:
        return text
    if isinstance(value, (dict, list, tuple, set)):
        return f"{type(value).__name__} of {len(value)} items"
    return text[: limit - 3] + "..."


def quote(text: str) -> str:
    """A DOT double-quoted string; \\l, \\n and friends are not used in labels."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def html_escape(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def to_dot(instance: CorvaneBase, title: str = "") -> str:
    """The DOT text of instance's dependency graph, nodes in a stable order."""
    graph = instance.dependency_graph
    states = instance.validation_state
    values = instance.cached_values

    nodes = set(graph) | set(states) | set(values)
    for dependents in graph.values():
        nodes |= dependents
    ordered = sorted(nodes, key=call_label)
    ids = {key: f"n{i}" for i, key in enumerate(ordered)}

    lines = [
        "digraph dependencies {",
        "  rankdir=LR;",
        '  graph [fontname="Helvetica", fontsize=12, nodesep=0.3, ranksep=0.6'
        + (f", label={quote(title)}, labelloc=t" if title else "")
        + "];",
        '  node [shape=box, style="rounded,filled", fontname="Helvetica", fontsize=11];',
        '  edge [color="#555555", arrowsize=0.7];',
    ]
    for key in ordered:
        fill, border, _ = STYLES[states.get(key)]
        label = call_label(key)
        label += "\n= " + value_label(values[key]) if key in values else "\n(no value)"
        style = "rounded,filled" + (",dashed" if border == "dashed" else "")
        lines.append(f"  {ids[key]} [label={quote(label)}, fillcolor={quote(fill)}, style={quote(style)}];")
    for key in ordered:
        for dependent in sorted(graph.get(key, ()), key=call_label):
            lines.append(f"  {ids[key]} -> {ids[dependent]};")

    rows = "".join(
        f'<tr><td bgcolor="{fill}" width="14"> </td><td align="left">{html_escape(text)}</td></tr>'
        for fill, _, text in STYLES.values()
    )
    lines.append(
        '  legend [shape=plaintext, style="", fontsize=10, label=<'
        f'<table border="0" cellborder="1" cellspacing="2" cellpadding="3">{rows}</table>>];'
    )
    lines.append("}")
    return "\n".join(lines) + "\n"


def render(instance: CorvaneBase, output: Path, title: str = "") -> None:
    fmt = FORMATS.get(output.suffix.lower())
    if fmt is None:
        raise ValueError(f"output must end in .svg or .png, not {output.name!r}")
    dot = shutil.which("dot")
    if dot is None:
        raise RuntimeError("the Graphviz 'dot' program is not on PATH")
    subprocess.run(
        [dot, f"-T{fmt}", "-o", str(output)],
        input=to_dot(instance, title),
        text=True,
        check=True,
    )


class Shop(CorvaneBase):
    """A small shop whose figures depend on each other."""

    def __init__(self) -> None:
        self.stock = {"tea": 40, "coffee": 25, "cocoa": 10}
        self.price_list = {"tea": 3.5, "coffee": 4.0, "cocoa": 2.5}

    @corvaned()
    def prices(self) -> dict[str, float]:
        return dict(self.price_list)

    @corvaned()
    def quantities(self) -> dict[str, int]:
        return dict(self.stock)

    # No dependencies declared: found in the source (self.prices() and
    # self.quantities() are called without arguments).
    @automagically_corvaned()
    def revenue(self) -> float:
        prices: dict[str, float] = self.prices()
        quantities: dict[str, int] = self.quantities()
        return sum(prices[item] * quantities[item] for item in prices)

    # Declared dependency.
    @corvaned(dependencies=["revenue"])
    def tax(self, rate: float = 0.2) -> float:
        revenue: float = self.revenue()
        return round(revenue * rate, 2)

    # Run-time dependencies: whatever cached method this calls is recorded.
    @corvaned(track_runtime_dependencies=True)
    def share(self, item: str) -> float:
        price: float = self.prices()[item]
        quantity: int = self.quantities()[item]
        revenue: float = self.revenue()
        return round(price * quantity / revenue, 3)

    # Never stored: permanently invalid after its first run.
    @corvaned(use_cache=False, track_runtime_dependencies=True)
    def report(self) -> str:
        return f"revenue {self.revenue():.2f}, tax {self.tax():.2f}"

    # Declares a dependency that is never computed, so it has no state and
    # outlook is computed afresh on every call.
    @corvaned(dependencies=["forecast"])
    def outlook(self) -> str:
        return "steady"

    @corvaned()
    def forecast(self) -> float:
        return 1.05


def example_instance() -> Shop:
    shop = Shop()
    shop.tax()
    shop.share("tea")
    shop.share("cocoa")
    shop.report()
    shop.outlook()
    # A new price list: every value computed from the old one becomes invalid.
    shop.update_cached_value("prices", {"tea": 3.0, "coffee": 4.5, "cocoa": 2.5})
    shop.share("cocoa")  # recomputed, and revenue with it; tax and share(tea) stay invalid
    return shop


def main(argv: list[str]) -> int:
    if len(argv) > 2 or (len(argv) == 2 and argv[1] in ("-h", "--help")):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    output = Path(argv[1]) if len(argv) == 2 else Path("dependency_graph.svg")
    render(example_instance(), output, title="Shop: after update_cached_value('prices', ...)")
    print(f"wrote {output}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
