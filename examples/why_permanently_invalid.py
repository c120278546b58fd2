"""Why is this entry permanently invalid, and why is this one invalid? An
explanation for every such entry of an instance, worked out from the public
properties alone.

An entry's dependencies are entries of its own instance (`dependency_graph`,
read backwards) and entries of other live instances
(`external_dependencies`); the state of each is in its own instance's
`validation_state`, where an entry without a state is missing.

A permanently invalid entry is never served again: its method runs on every
call. When a computation finishes, its entry becomes permanently invalid if
the method has use_cache=False, or if one of the entry's dependencies, on
this instance or another, has no state or is itself permanently invalid at
that moment. Both causes that are still visible can be read from the
properties. What they cannot show is a dependency that had no state when the
entry finished and has been computed since, use_cache=False when the entry
also has such a dependency, or a dependency on an instance that has been
freed since; the explanation says so where it can.

An invalid entry is computed again at its next call. It is invalid because a
dependency is not valid (the change came through it), because a dependency
was changed (an update keeps the updated entry valid) or computed again since
the entry was computed, because its own value was cleared, or because its
computation never finished. An entry whose change came from an instance that
is gone since shows no dependency that explains it.

Run it with `python3.14 examples/why_permanently_invalid.py`.
"""

from corvane import CorvaneBase, corvaned


def dependencies_of(instance):
    """Map each entry of `instance` to what it depends on, as (other, entry) pairs:
    other is None for an entry of `instance` itself, else the other instance."""
    dependencies = {}
    for entry, dependents in instance.dependency_graph.items():
        for dependent in dependents:
            dependencies.setdefault(dependent, []).append((None, entry))
    for entry, pairs in instance.external_dependencies.items():
        dependencies.setdefault(entry, []).extend(pairs)
    for pairs in dependencies.values():
        pairs.sort(key=lambda pair: (pair[0] is not None, repr(pair[0]), str(pair[1])))
    return dependencies


def name_of(other, entry):
    """How a reason names a dependency: 'base', or 'value' of Instrument('bond')."""
    return repr(entry) if other is None else f"{entry!r} of {other!r}"


def why_permanently_invalid(instance):
    """Map every permanently invalid entry of `instance` to a list of reasons."""
    states = instance.validation_state
    dependencies = dependencies_of(instance)

    explanation = {}
    for entry, state in states.items():
        if state != "permanently invalid":
            continue
        depends_on = [d for d in dependencies.get(entry, []) if d != (None, entry)]
        names = " or ".join(name_of(other, d) for other, d in depends_on)
        reasons = []
        for other, dependency in depends_on:
            there = states if other is None else other.validation_state
            named = name_of(other, dependency)
            where = "this instance" if other is None else "its instance"
            if dependency not in there:
                reasons.append(f"depends on {named}, which has no state: it was never "
                               f"called on {where}, or is not a cached method")
            elif there[dependency] == "permanently invalid":
                reasons.append(f"depends on {named}, which is permanently invalid")
        if not reasons and depends_on:
            reasons.append("its method has use_cache=False, or "
                           f"{names} had no state yet when it finished")
        elif not reasons:
            reasons.append("its method has use_cache=False")
        explanation[entry] = reasons
    return explanation


def why_invalid(instance):
    """Map every invalid entry of `instance` to a list of reasons."""
    states = instance.validation_state
    values = instance.cached_values
    dependencies = dependencies_of(instance)

    explanation = {}
    for entry, state in states.items():
        if state != "invalid":
            continue
        # The entry itself may be among them: an override's super() call.
        depends_on = dependencies.get(entry, [])
        names = " or ".join(name_of(other, d) for other, d in depends_on)
        reasons = []
        for other, dependency in depends_on:
            there = states if other is None else other.validation_state
            named = name_of(other, dependency)
            if dependency not in there:
                reasons.append(f"depends on {named}, which has no state")
            elif there[dependency] != "valid":
                reasons.append(f"depends on {named}, which is {there[dependency]}")
        if not reasons and entry not in values:
            reasons.append("it has no value: it was cleared, or its computation did "
                           "not finish (it raised, or a change overtook it)")
        elif not reasons and depends_on:
            reasons.append(f"{names} was changed (updated, or computed again) "
                           "since it was computed")
        elif not reasons:
            reasons.append("nothing it depends on is left to show: "
                           "it read an instance that is gone")
        explanation[entry] = reasons
    return explanation


class Page(CorvaneBase):
    @corvaned()
    def settings(self):
        return {"title": "Home"}

    @corvaned(dependencies=["settings"])  # declared, but not called here
    def header(self):
        return "<h1>"

    @corvaned()
    def site_name(self):
        return "corvane"

    @corvaned(dependencies=["site_name"])  # computed too late, see main()
    def title(self):
        return "Home"

    @corvaned(use_cache=False)
    def clock(self):
        return "12:00"

    @corvaned(track_runtime_dependencies=True)
    def footer(self, lang="en"):
        return f"<footer lang={lang}>{self.clock()}"

    @corvaned(track_runtime_dependencies=True)
    def page(self):
        return self.header() + self.footer()


class Instrument(CorvaneBase):
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Instrument({self.name!r})"

    @corvaned()
    def spot(self):
        return 10.0

    @corvaned(track_runtime_dependencies=True)
    def value(self):
        return 2 * self.spot()

    @corvaned(use_cache=False)
    def quote_time(self):
        return "12:00"


class Book(CorvaneBase):
    def __init__(self, instruments):
        self.instruments = instruments

    def __repr__(self):
        return "Book()"

    @corvaned(track_runtime_dependencies=True)
    def total(self):
        return sum(instrument.value() for instrument in self.instruments)

    @corvaned(track_runtime_dependencies=True)
    def mean(self):
        return self.total() / len(self.instruments)

    @corvaned(track_runtime_dependencies=True)
    def stamp(self):
        return self.instruments[0].quote_time()  # never stored on the instrument

    @corvaned()
    def label(self):
        return "book"


def show(explanation):
    for entry in sorted(explanation, key=str):
        for reason in explanation[entry]:
            print(f"{entry}: {reason}")


def main():
    # Permanently invalid, for reasons on the same instance.
    p = Page()
    p.page()
    p.title()
    p.site_name()  # now title's dependency has a state, but title stays as it is

    explanation = why_permanently_invalid(p)
    show(explanation)

    footer = ("footer", (("lang", "en"),))
    assert set(explanation) == {"header", "title", "clock", footer, "page"}
    assert explanation["header"] == [
        "depends on 'settings', which has no state: "
        "it was never called on this instance, or is not a cached method"
    ]
    assert explanation["clock"] == ["its method has use_cache=False"]
    assert explanation[footer] == ["depends on 'clock', which is permanently invalid"]
    assert explanation["page"] == [
        f"depends on {footer!r}, which is permanently invalid",
        "depends on 'header', which is permanently invalid",
    ]
    assert explanation["title"] == [
        "its method has use_cache=False, or 'site_name' had no state yet when it finished"
    ]

    # A book over two instruments: a reason on another instance.
    bond, stock = Instrument("bond"), Instrument("stock")
    book = Book([bond, stock])
    book.mean(), book.stamp(), book.label()
    assert book.validation_state["mean"] == "valid"
    print()
    explanation = why_permanently_invalid(book)
    show(explanation)
    assert explanation == {
        "stamp": ["depends on 'quote_time' of Instrument('bond'), which is permanently invalid"]
    }

    # Invalid: a change on an instrument reaches the book's total, and the mean through it.
    bond.update_cached_value("spot", 20.0)
    book.clear_cached_value("label")
    print()
    explanation = why_invalid(book)
    show(explanation)
    assert explanation == {
        "total": ["depends on 'value' of Instrument('bond'), which is invalid"],
        "mean": ["depends on 'total', which is invalid"],
        "label": ["it has no value: it was cleared, or its computation did not finish "
                  "(it raised, or a change overtook it)"],
    }
    assert why_invalid(bond) == {
        "value": ["'spot' was changed (updated, or computed again) since it was computed"]
    }

    # The bond's value is computed again (the book's total is not): now the total's
    # dependencies are all valid, and one of them was computed again since.
    assert bond.value() == 40.0
    assert why_invalid(bond) == {}
    assert why_invalid(book)["total"] == [
        "'value' of Instrument('bond') or 'value' of Instrument('stock') was changed "
        "(updated, or computed again) since it was computed"
    ]
    assert book.mean() == 30.0 and why_invalid(book) == {"label": explanation["label"]}

    # A change whose instance is gone since: the properties no longer show where it came from.
    small = Book([Instrument("temp")])
    small.total()
    small.instruments[0].update_cached_value("spot", 1.0)
    small.instruments.clear()  # the last reference to the instrument: it is freed
    assert small.external_dependencies == {}
    assert why_invalid(small) == {
        "total": ["nothing it depends on is left to show: it read an instance that is gone"]
    }


if __name__ == "__main__":
    main()
