"""One call followed from the descriptor to the store and back, on a small geometry class.

`area` declares a dependency on `base` and calls it; the body takes snapshots of the store so
that the intermediate states (before and after the nested call) can be checked too.
"""

from corvane import CorvaneBase, corvaned

AREA_KEY = ("area", (("height", 2), ("width", 3)))


class Geometry(CorvaneBase):
    def __init__(self):
        self.runs = {"base": 0, "area": 0}
        self.seen = []

    @corvaned()
    def base(self):
        self.runs["base"] += 1
        return 5

    @corvaned(dependencies=["base"])
    def area(self, width, height=2):
        self.runs["area"] += 1
        self.seen.append(("before base", self.validation_state, self.dependency_graph, self.cached_values))
        b = self.base()
        self.seen.append(("after base", self.validation_state, self.dependency_graph, self.cached_values))
        return [width * height * b]


def test_geometry_area_end_to_end():
    g = Geometry()
    assert (g.validation_state, g.dependency_graph, g.cached_values) == ({}, {}, {})

    # Steps 1-2: the bound call reaches the decorator with the instance first; the key is
    # normalised (default filled in, self dropped, names sorted).
    bound = g.area
    assert bound.__func__ is Geometry.__dict__["area"]
    assert bound.__self__ is g
    r = bound(3)
    assert r == [30]

    # Step 3: before the body ran further, the key was registered as invalid and recorded as a
    # dependent of the declared dependency; no value stored, the dependency has no state yet.
    label, states, graph, values = g.seen[0]
    assert label == "before base"
    assert states == {AREA_KEY: "invalid"}
    assert graph == {"base": {AREA_KEY}, AREA_KEY: set()}
    assert values == {}

    # Step 4: the nested call registered, computed and stored base; area's own frame does not
    # track, so no run-time edge was added.
    label, states, graph, values = g.seen[1]
    assert label == "after base"
    assert states == {AREA_KEY: "invalid", "base": "valid"}
    assert graph == {"base": {AREA_KEY}, AREA_KEY: set()}
    assert values == {"base": 5}

    # Step 5: area became valid and its very result is stored.
    assert g.validation_state == {AREA_KEY: "valid", "base": "valid"}
    assert g.dependency_graph == {"base": {AREA_KEY}, AREA_KEY: set()}
    values = g.cached_values
    assert values == {AREA_KEY: [30], "base": 5}
    assert values[AREA_KEY] is r
    assert g.runs == {"base": 1, "area": 1}

    for again in (g.area(3), g.area(width=3, height=2), g.area(3, 2), Geometry.area(g, 3)):
        assert again is r
    assert g.runs == {"base": 1, "area": 1}
    assert g.get_cached_value("area", width=3, height=2) is r

    # Step 6: updating base invalidates area (its old object stays listed) and keeps base valid.
    assert g.update_cached_value("base", 10) is None
    assert g.validation_state == {AREA_KEY: "invalid", "base": "valid"}
    assert g.cached_values[AREA_KEY] is r
    assert g.cached_values["base"] == 10
    assert g.get_cached_value("area", width=3, height=2) is None
    assert g.dependency_graph == {"base": {AREA_KEY}, AREA_KEY: set()}

    r2 = g.area(3)
    assert r2 == [60]
    assert g.runs == {"base": 1, "area": 2}
    assert g.seen[-1][1] == {AREA_KEY: "invalid", "base": "valid"}
    assert g.validation_state == {AREA_KEY: "valid", "base": "valid"}
    assert g.cached_values[AREA_KEY] is r2
    assert g.area(width=3) is r2
