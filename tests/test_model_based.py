"""Random operation sequences run against the extension and against the
plain-Python model in tests/model.py, comparing every observable result: on
three instances whose methods read each other's cached methods, and on one
instance whose methods read only its own."""

import copy
import pickle
import threading

from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

from corvane import CorvaneBase, automagically_corvaned, corvaned

from model import Method, ModelClass, ModelInstance


def outcome(fn):
    try:
        return ("ok", fn())
    except Exception as exc:  # compared with the model's exception
        return ("error", type(exc), exc.args, argument_notes(exc))


def argument_notes(exc):
    """The notes naming the argument that was refused, which the model adds too. The notes that
    explain a failed lookup (what was looked up, the nearest names) are the extension's own and
    are checked in test_error_messages.py."""
    notes = [n for n in getattr(exc, "__notes__", ()) if n.startswith("while processing '")]
    return notes or None


# The method bodies are shared by the extension's class and the model: `self`
# is either a real instance or a ModelInstance. Every body counts its runs and
# reads its object's `inputs`, so a value served although stale shows up as a
# difference from the model. Before it returns, a body runs the change armed
# for it, if any (`hooks`), so that changes land while computations run.
def bump(obj, name):
    obj.counts[name] = obj.counts.get(name, 0) + 1


def done(obj, name, value):
    change = obj.hooks.pop(name, None)
    if change is not None:
        obj.hook_log.append(outcome(lambda: change(obj)))
    return value


def x(self):
    bump(self, "x")
    return done(self, "x", self.inputs["x"])


def y(self):
    bump(self, "y")
    return done(self, "y", self.x() * 2 + self.inputs["y"])


def z(self):
    bump(self, "z")
    return done(self, "z", self.y() + self.x() + self.inputs["z"])


def w(self, k, m=1):
    bump(self, "w")
    return done(self, "w", self.x() * k + m + self.inputs["w"])


def v(self, k):
    bump(self, "v")
    return done(self, "v", self.y() + k)


def u(self):
    bump(self, "u")
    return done(self, "u", self.inputs["u"] * 100 + self.counts["u"])


def t(self):
    bump(self, "t")
    return done(self, "t", self.u() + 1)


def f(self):
    bump(self, "f")
    if self.inputs["fail"]:
        raise ValueError("boom")
    return done(self, "f", self.x() + self.inputs["f"])


def g(self):
    bump(self, "g")
    return done(self, "g", self.f() * 10)


def d(self):
    bump(self, "d")
    return done(self, "d", self.inputs["d"])


def e(self):
    bump(self, "e")
    if self.inputs["fail"]:
        return done(self, "e", self.x())
    return done(self, "e", self.y() + 1)


def secret(self):
    bump(self, "secret")
    return done(self, "secret", self.z() - self.inputs["s"])


secret.__name__ = "__secret"  # what a `def __secret` in a class body records


# Bodies that read the cached methods of the object's peers (`peers` lists every object of the
# run, itself among them, so that `j` may name the object itself). A body that can be reached
# from its own object through another (pq: self.peers[j].px(k) reads self.y() when k names this
# object) reads that entry itself first, so that its entry depends on it however the edge of
# the inner read is counted.
def px(self, j):
    bump(self, "px")
    return done(self, "px", self.x() + 10 * self.peers[j].y() + self.inputs["p"])


def pq(self, j, k):
    bump(self, "pq")
    return done(self, "pq", self.y() + self.peers[j].px(k))


def pv(self, j):
    bump(self, "pv")
    return done(self, "pv", self.x() + self.peers[j].y())


def pa(self, j):
    bump(self, "pa")
    return done(self, "pa", self.x() + self.peers[j].t())


def plain(self):
    return 0


# attribute name -> (decorator, options, dependencies the model uses)
# `None` as the model's dependencies means: the declared ones (options).
FAMILY = {
    "x": (corvaned, dict(serialisable=True), None, x),
    "y": (corvaned, dict(serialisable=True, dependencies=["x"]), None, y),
    # discovered from the body: self.y(), self.x()
    "z": (automagically_corvaned, dict(serialisable=True), [("y", {}), ("x", {})], z),
    "w": (corvaned, dict(track_runtime_dependencies=True), None, w),
    "v": (corvaned, dict(), None, v),
    "u": (corvaned, dict(use_cache=False, serialisable=True), None, u),
    "t": (corvaned, dict(track_runtime_dependencies=True, serialisable=True), None, t),
    "f": (corvaned, dict(track_runtime_dependencies=True, serialisable=True), None, f),
    "g": (corvaned, dict(dependencies=["f"]), None, g),
    "d": (corvaned, dict(dependencies=[("w", {"k": 1, "m": 1})]), None, d),
    # discovered: self.x(), self.y(); no run-time tracking
    "e": (automagically_corvaned, dict(track_runtime_dependencies=False), [("x", {}), ("y", {})], e),
    "_Fam__secret": (corvaned, dict(track_runtime_dependencies=True, serialisable=True), None, secret),
    "px": (corvaned, dict(track_runtime_dependencies=True), None, px),
    "pq": (corvaned, dict(track_runtime_dependencies=True), None, pq),
    # no run-time tracking: reads of the peers are not recorded
    "pv": (corvaned, dict(dependencies=["x"]), None, pv),
    # discovered: self.x(); tracks by default, and so the peer's t (without the cache) too
    "pa": (automagically_corvaned, dict(), [("x", {})], pa),
}


def _dependency_entries(options):
    return tuple((dep, {}) if isinstance(dep, str) else dep for dep in options.get("dependencies", []))


def build_family():
    real_ns, model_ns = {}, {}
    for attr, (decorator, options, model_deps, func) in FAMILY.items():
        real_ns[attr] = decorator(**options)(func)
        deps = _dependency_entries(options) if model_deps is None else tuple(model_deps)
        model_ns[attr] = Method(
            func,
            use_cache=options.get("use_cache", True),
            dependencies=deps,
            track_runtime_dependencies=options.get(
                "track_runtime_dependencies", decorator is automagically_corvaned
            ),
            serialisable=options.get("serialisable", False),
        )
    # The same decorated method under a second name.
    real_ns["xa"] = real_ns["x"]
    model_ns["xa"] = model_ns["x"]
    for ns in (real_ns, model_ns):
        ns["plain"] = plain
        ns["CONST"] = 7
    real_cls = type("Fam", (CorvaneBase,), real_ns)
    return real_cls, ModelClass("Fam", [model_ns])


RealFam, ModelFam = build_family()
Fam = RealFam  # where pickle finds the class by its name
SERIALISABLE = ["x", "y", "z", "u", "t", "f", "_Fam__secret", "xa"]
INPUT_NAMES = ["x", "y", "z", "w", "u", "f", "d", "s", "p"]
INSTANCES = 3

CALLS = [
    ("x", (), {}), ("xa", (), {}), ("y", (), {}), ("z", (), {}),
    ("w", (1,), {}), ("w", (True,), {}), ("w", (), {"k": 2}), ("w", (1,), {"m": 3}),
    ("v", (0,), {}), ("v", (1.0,), {}), ("u", (), {}), ("t", (), {}), ("f", (), {}),
    ("g", (), {}), ("d", (), {}), ("e", (), {}), ("_Fam__secret", (), {}),
    ("px", (0,), {}), ("px", (1,), {}), ("px", (2,), {}), ("pq", (1, 0), {}), ("pq", (2, 1), {}),
    ("pq", (0, 2), {}), ("pq", (1, 1), {}), ("pv", (1,), {}), ("pv", (2,), {}), ("pa", (0,), {}),
    ("pa", (1,), {}), ("pa", (2,), {}),
]
ADDRESSES = [
    ("x", {}), ("xa", {}), ("y", {}), ("z", {}), ("w", {"k": 1, "m": 1}), ("w", {"k": 2, "m": 1}),
    ("w", {"k": 1}), ("w", {"k": 1, "m": 3}), ("v", {"k": 0}), ("v", {"k": 1}), ("u", {}), ("t", {}),
    ("f", {}), ("g", {}), ("d", {}), ("e", {}), ("__secret", {}), ("_Fam__secret", {}), ("nosuch", {}),
    ("px", {"j": 0}), ("px", {"j": 1}), ("pq", {"j": 1, "k": 0}), ("pq", {"j": 2, "k": 1}),
    ("pv", {"j": 1}), ("pa", {"j": 0}), ("pa", {"j": 2}),
]
BAD_LOAD_NAMES = ["w", "plain", "CONST", "nosuch"]
BODIES = ["x", "y", "z", "w", "v", "u", "t", "f", "g", "d", "e", "secret", "px", "pq", "pv", "pa"]
INSTANCE = st.integers(0, INSTANCES - 1)


def external_view(view, objects):
    """An external_dependencies or external_dependents view with each instance given as its
    position in `objects` and each list as a set (their order is not part of what they say)."""
    position = {id(obj): i for i, obj in enumerate(objects)}
    return {key: {(position[id(obj)], other) for obj, other in entries} for key, entries in view.items()}


class CacheMachine(RuleBasedStateMachine):
    # Three objects that read each other; in OneObjectMachine below, the three are one object,
    # whose reads of its "peers" are reads of its own entries.
    DISTINCT = True

    @initialize()
    def setup(self):
        inputs = {name: 1 for name in INPUT_NAMES}
        inputs["fail"] = False
        # Each object has inputs of its own, since a change made while one of them computes
        # must not reach the other before its own computation; each lists its peers.
        self.reals, self.models = [], []
        for _ in range(INSTANCES if self.DISTINCT else 1):
            real = RealFam()
            real.inputs, real.counts, real.hooks, real.hook_log = dict(inputs), {}, {}, []
            real.peers = self.reals
            self.reals.append(real)
            model = ModelInstance(ModelFam, inputs=dict(inputs), counts={}, hooks={}, hook_log=[], peers=self.models)
            self.models.append(model)
        if not self.DISTINCT:
            self.reals *= INSTANCES
            self.models *= INSTANCES

    def pairs(self):
        return list(zip(self.reals, self.models))

    def both(self, i, op):
        real, model = outcome(lambda: op(self.reals[i])), outcome(lambda: op(self.models[i]))
        assert real == model

    @rule(i=INSTANCE, name=st.sampled_from(INPUT_NAMES), value=st.integers(0, 3))
    def set_input(self, i, name, value):
        for obj in (self.reals[i], self.models[i]):
            obj.inputs[name] = value

    @rule(i=INSTANCE)
    def toggle_failure(self, i):
        for obj in (self.reals[i], self.models[i]):
            obj.inputs["fail"] = not obj.inputs["fail"]

    @rule(
        i=INSTANCE,
        call=st.sampled_from(CALLS),
        at_instance=INSTANCE,
        at=st.sampled_from(BODIES),
        change=st.one_of(
            st.tuples(
                st.just("update"), INSTANCE, st.sampled_from(ADDRESSES), st.sampled_from(INPUT_NAMES), st.integers(0, 3)
            ),
            st.tuples(st.just("clear_one"), INSTANCE, st.sampled_from(ADDRESSES)),
            st.tuples(st.just("clear_all"), INSTANCE),
            st.tuples(st.just("load"), st.sampled_from(SERIALISABLE), st.integers(0, 3)),
        ),
    )
    def call_with_change(self, i, call, at_instance, at, change):
        """A call during which one body (perhaps a nested one, perhaps on another object) makes a
        change before it returns, on any of the objects: an input and the entry computed from
        it, one entry cleared, all cleared; or one entry of its own object loaded."""

        def make_change(obj):
            if change[0] == "load":
                # A load calls the methods it loads: made on the object whose body runs, those
                # calls are reads of that body's own object.
                return obj.load_cache({change[1]: change[2]})
            target = obj.peers[change[1]]
            if change[0] == "update":
                _, _, (name, kwargs), input_name, value = change
                target.inputs[input_name] = value
                return target.update_cached_value(name, value, **kwargs)
            if change[0] == "clear_one":
                name, kwargs = change[2]
                return target.clear_cached_value(name, **kwargs)
            return target.clear_cache()

        name, args, kwargs = call
        for obj in self.pairs()[at_instance]:
            obj.hooks[at] = make_change
        try:
            self.both(i, lambda obj: getattr(obj, name)(*args, **kwargs))
        finally:
            for obj in self.reals + self.models:
                obj.hooks.clear()

    @rule(
        i=INSTANCE,
        j=INSTANCE,
        k=INSTANCE,
        reader=st.sampled_from(["px", "pq", "pa"]),
        far=st.booleans(),
        kind=st.sampled_from(["update", "clear_one", "clear_all"]),
        value=st.integers(0, 3),
        during=st.booleans(),
    )
    def call_then_change_what_it_read(self, i, j, k, reader, far, kind, value, during):
        """A call of a reader of object j, then a change of the entry it read there (for pq with
        `far`, of the entry two objects away that the one read came from): made from the
        reader's body after its reads (`during`), or once the call has returned."""
        args = (j, k) if reader == "pq" else (j,)
        if reader == "pq" and far:
            target, (name, kwargs) = k, ("y", {})
        else:
            target, (name, kwargs) = j, {"px": ("y", {}), "pa": ("t", {}), "pq": ("px", {"j": k})}[reader]

        def make_change(obj):
            peer = obj.peers[target]
            if kind == "update":
                return peer.update_cached_value(name, value, **kwargs)
            if kind == "clear_one":
                return peer.clear_cached_value(name, **kwargs)
            return peer.clear_cache()

        if not during:
            self.both(i, lambda obj: getattr(obj, reader)(*args))
            self.both(i, make_change)
            return
        for obj in self.pairs()[i]:
            obj.hooks[reader] = make_change
        try:
            self.both(i, lambda obj: getattr(obj, reader)(*args))
        finally:
            for obj in self.reals + self.models:
                obj.hooks.clear()

    @rule(i=INSTANCE, call=st.sampled_from(CALLS))
    def call(self, i, call):
        name, args, kwargs = call
        self.both(i, lambda obj: getattr(obj, name)(*args, **kwargs))

    @rule(i=INSTANCE, address=st.sampled_from(ADDRESSES), value=st.integers(-5, 5))
    def update(self, i, address, value):
        name, kwargs = address
        self.both(i, lambda obj: obj.update_cached_value(name, value, **kwargs))

    @rule(i=INSTANCE, address=st.sampled_from(ADDRESSES))
    def clear_one(self, i, address):
        name, kwargs = address
        self.both(i, lambda obj: obj.clear_cached_value(name, **kwargs))

    @rule(i=INSTANCE)
    def clear_all(self, i):
        self.both(i, lambda obj: obj.clear_cache())

    @rule(i=INSTANCE, address=st.sampled_from(ADDRESSES), none_for_empty=st.booleans())
    def read(self, i, address, none_for_empty):
        name, kwargs = address
        self.both(i, lambda obj: obj.get_cached_value(name, **kwargs))
        passed = None if (none_for_empty and not kwargs) else kwargs
        self.both(i, lambda obj: obj.is_cached(name, passed))

    @rule(
        i=INSTANCE,
        order=st.permutations(SERIALISABLE),
        extra=st.lists(st.sampled_from(["x", "w", "nosuch"]), max_size=2),
    )
    def dump(self, i, order, extra):
        order = extra + order
        real = outcome(lambda: self.reals[i].dump_cache(order))
        model = outcome(lambda: self.models[i].dump_cache(order))
        assert real == model
        if real[0] == "ok":
            assert list(real[1]) == list(model[1])

    @rule(i=INSTANCE, data=st.data())
    def load(self, i, data):
        names = data.draw(st.lists(st.sampled_from(SERIALISABLE), unique=True, max_size=5))
        if data.draw(st.booleans()):
            names.insert(data.draw(st.integers(0, len(names))), data.draw(st.sampled_from(BAD_LOAD_NAMES)))
        payload = {name: 1000 + n for n, name in enumerate(names)}
        order = data.draw(st.permutations(names)) + data.draw(st.lists(st.sampled_from(["y", "nosuch"]), max_size=2))
        self.both(i, lambda obj: obj.load_cache(payload, order=order))

    @rule(how=st.sampled_from(["pickle2", "pickle3", "pickle4", "pickle5", "deepcopy"]))
    def travel(self, how):
        # Every instance goes at once, so that the edges between them travel too, and is replaced
        # by its copy; the model stays as it is: a copy must be indistinguishable from its original.
        # Hooks hold closures over the originals, so none may be set.
        if any(real.hooks for real in self.reals):
            return
        if how == "deepcopy":
            self.reals = copy.deepcopy(self.reals)
        else:
            self.reals = pickle.loads(pickle.dumps(self.reals, protocol=int(how[-1])))

    @invariant()
    def same_store(self):
        for real, model in self.pairs() if self.DISTINCT else self.pairs()[:1]:
            assert real.counts == model.counts
            assert real.hook_log == model.hook_log
            assert real.validation_state == model.validation_state
            assert real.cached_values == model.cached_values
            assert real.dependency_graph == model.dependency_graph
            for view in ("external_dependencies", "external_dependents"):
                real_view = external_view(getattr(real, view), self.reals)
                assert real_view == external_view(getattr(model, view), self.models), view


class OneObjectMachine(CacheMachine):
    DISTINCT = False


CacheMachine.TestCase.settings = settings(
    max_examples=200, stateful_step_count=50, deadline=None, database=None
)
OneObjectMachine.TestCase.settings = settings(
    max_examples=150, stateful_step_count=40, deadline=None, database=None
)
TestCacheAgainstModel = CacheMachine.TestCase
TestOneObjectAgainstModel = OneObjectMachine.TestCase


# --- one call stack per thread ---------------------------------------------------


def _threaded_scenario(obj):
    """`a` (tracking) blocks in its body while another thread calls `c`, which
    (tracking) calls `b`. Each thread's calls see only their own callers."""
    errors = []

    def other():
        try:
            obj.started.wait(5)
            obj.c()
        except Exception as exc:
            errors.append(exc)
        finally:
            obj.release.set()

    thread = threading.Thread(target=other)
    thread.start()
    result = obj.a()
    thread.join()
    assert not errors
    return result


def _a(self):
    self.started.set()
    assert self.release.wait(5)
    return "a"


def _b(self):
    return "b"


def _c(self):
    return self.b() + "c"


_a.__name__, _b.__name__, _c.__name__ = "a", "b", "c"


def test_call_stack_is_per_thread():
    class Threads(CorvaneBase):
        a = corvaned(track_runtime_dependencies=True)(_a)
        b = corvaned()(_b)
        c = corvaned(track_runtime_dependencies=True)(_c)

    model_cls = ModelClass("Threads", [{
        "a": Method(_a, track_runtime_dependencies=True),
        "b": Method(_b),
        "c": Method(_c, track_runtime_dependencies=True),
    }])
    reports = []
    for obj in (Threads(), ModelInstance(model_cls)):
        obj.started, obj.release = threading.Event(), threading.Event()
        assert _threaded_scenario(obj) == "a"
        reports.append((obj.dependency_graph, obj.validation_state))
        assert obj.a() == "a" and obj.c() == "bc"
    expected_graph = {"a": set(), "b": {"c"}, "c": set()}
    assert reports[1] == (expected_graph, dict.fromkeys("abc", "valid"))
    assert reports[0] == reports[1]
