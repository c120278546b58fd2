"""The workload the build runs an instrumented module through before it compiles the real one.

The compiler lays the real module out from the profile this run leaves: the paths it takes here
go in line and together, the ones it never takes go out of the way. So it runs what users run
most, in the proportions they run it: hits, misses on fresh keys and fresh instances, many small
instances warmed once, a tracked model of formulas that is changed and read again, and the
access methods. It needs nothing but the module and the standard library, and takes a fraction of
a second. A failure here costs only speed: the module is then built without a profile.
"""

import pickle
import sys

from corvane import CorvaneBase, automagically_corvaned, corvaned


class Shape(CorvaneBase):
    @corvaned()
    def base(self):
        return 5

    @corvaned()
    def area(self, width, height=2):
        return width * height

    @corvaned(dependencies=["base"])
    def scaled(self, k):
        return self.base() * k


class Small(CorvaneBase):
    @corvaned()
    def a(self):
        return 1.5

    @corvaned()
    def b(self):
        return 2.5

    @corvaned(track_runtime_dependencies=True)
    def c(self):
        return self.a() + self.b()

    @corvaned()
    def m(self, x):
        return x * 2


class Sheet(CorvaneBase):
    """Layers of formulas, each the mean of a few cells of the layer below, tracked at run time."""

    def __init__(self, inputs, layers, width):
        self.values = [float(i % 7) for i in range(inputs)]
        self.wiring = []
        below = inputs
        for layer in range(layers):
            self.wiring.append([tuple((i * 7 + j * 13 + layer) % below for j in range(2 + i % 3)) for i in range(width)])
            below = width

    @corvaned()
    def input(self, i):
        return self.values[i]

    @corvaned(track_runtime_dependencies=True)
    def cell(self, layer, i):
        srcs = self.wiring[layer - 1][i]
        total = 0.0
        if layer == 1:
            for j in srcs:
                total += self.input(j)
        else:
            for j in srcs:
                total += self.cell(layer - 1, j)
        return total / len(srcs)

    def outputs(self):
        top = len(self.wiring)
        return [self.cell(top, i) for i in range(len(self.wiring[-1]))]


class Discovered(CorvaneBase):
    @automagically_corvaned()
    def rate(self):
        return 0.05

    @automagically_corvaned()
    def discount(self, t):
        return 1.0 / (1.0 + self.rate()) ** t


def run(scale: int) -> None:
    for _ in range(scale):
        s = Shape()
        area, base = s.area, s.base
        for k in range(2000):
            area(k)
            area(width=k, height=3)
        # Hits outnumber misses wherever a cache pays, and so they do here.
        for _ in range(10):
            for k in range(2000):
                area(k)
                base()
                area(width=k, height=3)
        for k in range(200):
            s.scaled(k)
        s.update_cached_value("base", 6)
        for k in range(200):
            s.scaled(k)
        for k in range(0, 2000, 7):
            s.clear_cached_value("area", width=k, height=2)
        s.validation_state
        s.clear_cache()

        smalls = [Small() for _ in range(3000)]
        for o in smalls:
            o.a()
            o.b()
            o.c()
            o.m(1.0)
            o.m(2.0)
        for _ in range(5):
            for o in smalls:
                o.c()
                o.m(1.0)
        for o in smalls[:500]:
            o.update_cached_value("a", 3.5)
            o.c()
        back = pickle.loads(pickle.dumps(smalls[:300]))
        for o in back:
            o.c()
        del smalls, back

        sheet = Sheet(400, 4, 400)
        sheet.outputs()
        for i in range(0, 400, 9):
            sheet.values[i] = float(i)
            sheet.update_cached_value("input", float(i), i=i)
        for _ in range(5):
            sheet.outputs()

        d = Discovered()
        for t in range(100):
            d.discount(t)
        d.update_cached_value("rate", 0.04)
        for t in range(100):
            d.discount(t)


if __name__ == "__main__":
    run(int(sys.argv[1]) if len(sys.argv) > 1 else 3)
