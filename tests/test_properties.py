"""The three read-only views of an instance's store."""

import pytest

from corvane import CorvaneBase, corvaned

PROPERTIES = ["cached_values", "dependency_graph", "validation_state"]
AREA = ("area", (("height", 2), ("width", 3)))


class Shapes(CorvaneBase):
    @corvaned()
    def total(self):
        return [1]

    @corvaned()
    def area(self, width, height=2):
        return [width * height]

    @corvaned(track_runtime_dependencies=True)
    def report(self):
        return self.total()[0] + self.area(3)[0]

    @corvaned(dependencies=["never_called"])
    def declares(self):
        return 0


def test_fresh_instance_reports_nothing():
    s = Shapes()
    for name in PROPERTIES:
        value = getattr(s, name)
        assert type(value) is dict and value == {}


def test_report_keys_and_value_shapes():
    s = Shapes()
    total = s.total()
    area = s.area(3)
    assert s.cached_values == {"total": total, AREA: area}
    assert s.cached_values["total"] is total and s.cached_values[AREA] is area
    assert s.validation_state == {"total": "valid", AREA: "valid"}
    graph = s.dependency_graph
    assert graph == {"total": set(), AREA: set()}
    assert all(type(v) is set for v in graph.values())
    assert all(type(k) is str for k in s.validation_state if not isinstance(k, tuple))

    # The argument tuple is the registry's own key object, shared by the three views.
    keys = [next(k for k in getattr(s, name) if isinstance(k, tuple)) for name in PROPERTIES]
    assert keys[0] is keys[1] is keys[2]

    s.report()
    assert s.dependency_graph == {"total": {"report"}, AREA: {"report"}, "report": set()}


def test_snapshots_are_independent_of_the_store():
    s = Shapes()
    s.report()
    views = {name: getattr(s, name) for name in PROPERTIES}
    expected = {name: {k: (set(v) if isinstance(v, set) else v) for k, v in view.items()} for name, view in views.items()}

    views["cached_values"]["total"] = "changed"
    views["cached_values"].pop(AREA)
    views["validation_state"]["report"] = "invalid"
    views["dependency_graph"]["total"].add("intruder")
    views["dependency_graph"]["report"].add("intruder")
    views["dependency_graph"]["new"] = set()
    for name in PROPERTIES:
        assert getattr(s, name) == expected[name]

    # Later store changes do not show in an earlier snapshot.
    earlier = s.validation_state
    s.update_cached_value("total", [5])
    assert earlier["report"] == "valid"
    assert s.validation_state["report"] == "invalid"


def test_cached_values_shares_the_stored_objects():
    s = Shapes()
    s.total()
    s.cached_values["total"].append(2)
    assert s.total() == [1, 2]


def test_invalid_entry_keeps_its_object_in_cached_values():
    s = Shapes()
    r = s.report()
    s.clear_cached_value("total")
    assert s.validation_state["report"] == "invalid"
    assert s.cached_values["report"] == r
    assert "total" not in s.cached_values


def test_declared_but_never_computed_dependency_only_in_graph():
    s = Shapes()
    s.declares()
    assert s.dependency_graph == {"never_called": {"declares"}, "declares": set()}
    assert s.validation_state == {"declares": "permanently invalid"}
    assert s.cached_values == {}


@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_are_read_only(name):
    s = Shapes()
    s.total()
    before = getattr(s, name)
    with pytest.raises(AttributeError):
        setattr(s, name, {})
    with pytest.raises(AttributeError):
        delattr(s, name)
    assert getattr(s, name) == before
