"""Why is this entry permanently invalid? An explanation for every such entry
of an instance, worked out from its public properties alone.

A permanently invalid entry is never served again: its method runs on every
call. When a computation finishes, its entry becomes permanently invalid if
the method has use_cache=False, or if one of the entry's dependencies has no
state or is itself permanently invalid at that moment. `validation_state`
shows the states (an entry without a state is missing from it) and
`dependency_graph` the edges, so both causes that are still visible can be
read from them. What the properties cannot show is a dependency that had no
state when the entry finished and has been computed since, or use_cache=False
when the entry also has such a dependency; the explanation says so.

Run it with `python3.14 examples/why_permanently_invalid.py`.
"""

from corvane import CorvaneBase, corvaned


def why_permanently_invalid(instance):
    """Map every permanently invalid entry of `instance` to a list of reasons."""
    states = instance.validation_state
    dependencies = {}  # entry -> the entries it depends on
    for entry, dependents in instance.dependency_graph.items():
        for dependent in dependents:
            dependencies.setdefault(dependent, set()).add(entry)

    explanation = {}
    for entry, state in states.items():
        if state != "permanently invalid":
            continue
        depends_on = sorted(dependencies.get(entry, set()) - {entry}, key=str)
        reasons = []
        for dependency in depends_on:
            if dependency not in states:
                reasons.append(f"depends on {dependency!r}, which has no state: "
                               "it was never called on this instance, or is not a cached method")
            elif states[dependency] == "permanently invalid":
                reasons.append(f"depends on {dependency!r}, which is permanently invalid")
        if not reasons and depends_on:
            reasons.append("its method has use_cache=False, or "
                           f"{' or '.join(map(repr, depends_on))} had no state yet when it finished")
        elif not reasons:
            reasons.append("its method has use_cache=False")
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


def main():
    p = Page()
    p.page()
    p.title()
    p.site_name()  # now title's dependency has a state, but title stays as it is

    explanation = why_permanently_invalid(p)
    for entry in sorted(explanation, key=str):
        for reason in explanation[entry]:
            print(f"{entry}: {reason}")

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


if __name__ == "__main__":
    main()
