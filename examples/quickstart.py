"""corvane in a few lines: a cached method, a dependency between two cached
methods, the introspection properties, and recomputation after an update.

Run it with `tools/dev example`.
"""

from corvane import CorvaneBase, corvaned

calls = {"base": 0, "area": 0}


class Geometry(CorvaneBase):
    @corvaned()
    def base(self):
        calls["base"] += 1
        return 5

    @corvaned(dependencies=["base"])
    def area(self, width, height=2):
        calls["area"] += 1
        return self.base() * width * height


g = Geometry()

# The first call runs area (and base through it); the second is served from
# the instance's cache, as is the same call spelt with keywords.
assert g.area(3) == 30
assert g.area(3) == 30
assert g.area(width=3, height=2) == 30
assert calls == {"base": 1, "area": 1}, calls
print("g.area(3) =", g.area(3), "- calls so far:", calls)

area_key = ("area", (("height", 2), ("width", 3)))

print("validation_state:", g.validation_state)
print("cached_values:   ", g.cached_values)
print("dependency_graph:", g.dependency_graph)
assert g.validation_state == {"base": "valid", area_key: "valid"}
assert g.cached_values == {"base": 5, area_key: 30}
# base's dependents: area(3) depends on it.
assert g.dependency_graph == {"base": {area_key}, area_key: set()}

# Replacing base's value invalidates everything that depends on it.
g.update_cached_value("base", 10)
assert g.validation_state == {"base": "valid", area_key: "invalid"}
print("after update_cached_value('base', 10):", g.validation_state)

# area runs again and gets the new base from the cache, without running base.
assert g.area(3) == 60
assert calls == {"base": 1, "area": 2}, calls
print("g.area(3) =", g.area(3), "- calls so far:", calls)
print("quickstart OK")
