"""Draw the dependency graphs of corvane instances with Graphviz.

Each instance is a box of its own, labelled with its class name and its place
among the instances drawn. Every registered call becomes a node in it,
coloured by its validation state, with its stored value (if any) under its
name. An arrow runs from each value to each value that depends on it, so
invalidation travels along the arrows: solid within one instance, dashed from
an entry of one instance to an entry of another that was computed from it
(what `external_dependents` reports).

usage: python3.14 examples/dependency_graph.py [OUTPUT]

OUTPUT ends in .svg or .png (default: dependency_graph.svg in the current
directory). Needs the Graphviz `dot` program on PATH.
"""

import shutil
import subprocess
import sys
from collections.abc import Sequence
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
# Arrow colour within one instance and between instances.
WITHIN, BETWEEN = "#555555", "#3465a4"
FORMATS = {".svg": "svg", ".png": "png"}


def call_label(report_key: Any) -> str:
    """'total' -> 'total()'; ('share', (('name', 'bond'),)) -> "share(name='bond')"."""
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


def to_dot(*instances: CorvaneBase, title: str = "") -> str:
    """The DOT text of the instances' dependency graphs, nodes in a stable order.

    Each instance is a cluster labelled "ClassName #k", k its place among
    `instances`. Arrows to instances that are not drawn are left out.
    """
    if not instances:
        raise ValueError("to_dot() needs at least one instance")
    place = {id(instance): k for k, instance in enumerate(instances)}
    ids: dict[tuple[int, Any], str] = {}  # (place, entry) -> node id
    lines = [
        "digraph dependencies {",
        "  rankdir=LR;",
        '  graph [fontname="Helvetica", fontsize=12, nodesep=0.3, ranksep=0.6'
        + (f", label={quote(title)}, labelloc=t" if title else "")
        + "];",
        '  node [shape=box, style="rounded,filled", fontname="Helvetica", fontsize=11];',
        f'  edge [color="{WITHIN}", arrowsize=0.7];',
    ]
    arrows: list[str] = []
    between: list[tuple[tuple[int, Any], tuple[int, Any]]] = []
    for k, instance in enumerate(instances):
        graph = instance.dependency_graph
        states = instance.validation_state
        values = instance.cached_values
        dependents_elsewhere = instance.external_dependents

        nodes = set(graph) | set(states) | set(values) | set(dependents_elsewhere)
        for dependents in graph.values():
            nodes |= dependents
        ordered = sorted(nodes, key=call_label)
        for j, key in enumerate(ordered):
            ids[(k, key)] = f"i{k}n{j}"

        name = f"{type(instance).__name__} #{k}"
        lines.append(f"  subgraph cluster_{k} {{")
        lines.append(f'    graph [label={quote(name)}, labeljust=l, style="rounded", color="#999999"];')
        for key in ordered:
            fill, border, _ = STYLES[states.get(key)]
            label = call_label(key)
            label += "\n= " + value_label(values[key]) if key in values else "\n(no value)"
            style = "rounded,filled" + (",dashed" if border == "dashed" else "")
            lines.append(f"    {ids[(k, key)]} [label={quote(label)}, fillcolor={quote(fill)}, style={quote(style)}];")
        lines.append("  }")
        for key in ordered:
            for dependent in sorted(graph.get(key, ()), key=call_label):
                arrows.append(f"  {ids[(k, key)]} -> {ids[(k, dependent)]};")
        for key in sorted(dependents_elsewhere, key=call_label):
            for other, entry in dependents_elsewhere[key]:
                if id(other) in place:
                    between.append(((k, key), (place[id(other)], entry)))
    lines.extend(arrows)
    for source, target in between:
        if target in ids:  # always, unless the other instance changed since it was drawn
            lines.append(f'  {ids[source]} -> {ids[target]} [style=dashed, color="{BETWEEN}"];')

    rows = "".join(
        f'<tr><td bgcolor="{fill}" width="14"> </td><td align="left">{html_escape(text)}</td></tr>'
        for fill, _, text in STYLES.values()
    )
    rows += "".join(
        f'<tr><td><font color="{color}">{arrow}</font></td><td align="left">{text}</td></tr>'
        for color, arrow, text in ((WITHIN, "&#8212;&gt;", "arrow within one instance"),
                                   (BETWEEN, "- -&gt;", "arrow between instances"))
    )
    lines.append(
        '  legend [shape=plaintext, style="", fontsize=10, label=<'
        f'<table border="0" cellborder="1" cellspacing="2" cellpadding="3">{rows}</table>>];'
    )
    lines.append("}")
    return "\n".join(lines) + "\n"


def render(instances: Sequence[CorvaneBase], output: Path, title: str = "") -> None:
    fmt = FORMATS.get(output.suffix.lower())
    if fmt is None:
        raise ValueError(f"output must end in .svg or .png, not {output.name!r}")
    dot = shutil.which("dot")
    if dot is None:
        raise RuntimeError("the Graphviz 'dot' program is not on PATH")
    subprocess.run(
        [dot, f"-T{fmt}", "-o", str(output)],
        input=to_dot(*instances, title=title),
        text=True,
        check=True,
    )


class Instrument(CorvaneBase):
    """One position of a book: a quantity at a spot price."""

    def __init__(self, name: str, quantity: int, spot: float) -> None:
        self.name, self.held, self.price = name, quantity, spot

    @corvaned()
    def spot(self) -> float:
        return self.price

    @corvaned()
    def quantity(self) -> int:
        return self.held

    # No dependencies declared: found in the source (self.spot() and
    # self.quantity() are called without arguments).
    @automagically_corvaned()
    def value(self) -> float:
        spot: float = self.spot()
        quantity: int = self.quantity()
        return spot * quantity

    # Declared dependency.
    @corvaned(dependencies=["value"])
    def tax(self, rate: float = 0.2) -> float:
        value: float = self.value()
        return round(value * rate, 2)


class Book(CorvaneBase):
    """A book over its instruments: its figures are computed from theirs."""

    def __init__(self, instruments: list[Instrument]) -> None:
        self.instruments = {instrument.name: instrument for instrument in instruments}

    # Run-time dependencies on other instances: each instrument's value().
    @corvaned(track_runtime_dependencies=True)
    def total(self) -> float:
        values: list[float] = [instrument.value() for instrument in self.instruments.values()]
        return sum(values)

    # Run-time dependencies on both: an instrument's value() and the book's total().
    @corvaned(track_runtime_dependencies=True)
    def share(self, name: str) -> float:
        value: float = self.instruments[name].value()
        total: float = self.total()
        return round(value / total, 3)

    # Never stored: permanently invalid after its first run.
    @corvaned(use_cache=False, track_runtime_dependencies=True)
    def report(self) -> str:
        total: float = self.total()
        return f"total {total:.2f}"

    # Declares a dependency that is never computed, so it has no state and
    # outlook is computed afresh on every call.
    @corvaned(dependencies=["forecast"])
    def outlook(self) -> str:
        return "steady"

    @corvaned()
    def forecast(self) -> float:
        return 1.05


def example_instances() -> tuple[Book, Instrument, Instrument]:
    bond, stock = Instrument("bond", 10, 98.5), Instrument("stock", 40, 12.0)
    book = Book([bond, stock])
    book.share("bond")
    book.share("stock")
    book.report()
    book.outlook()
    bond.tax()
    # A new spot for the bond: every value computed from the old one becomes
    # invalid, on the bond and on the book.
    bond.update_cached_value("spot", 101.0)
    book.share("stock")  # computed again, and the total with it; share(bond) and tax stay invalid
    return book, bond, stock


def main(argv: list[str]) -> int:
    if len(argv) > 2 or (len(argv) == 2 and argv[1] in ("-h", "--help")):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    output = Path(argv[1]) if len(argv) == 2 else Path("dependency_graph.svg")
    render(example_instances(), output, title="A book over two instruments, after bond.update_cached_value('spot', 101.0)")
    print(f"wrote {output}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
