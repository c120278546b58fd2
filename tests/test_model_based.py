"""Random operation sequences run against the extension and against the
plain-Python model in tests/model.py, comparing every observable result."""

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
SERIALISABLE = ["x", "y", "z", "u", "t", "f", "_Fam__secret", "xa"]
INPUT_NAMES = ["x", "y", "z", "w", "u", "f", "d", "s"]

CALLS = [
    ("x", (), {}), ("xa", (), {}), ("y", (), {}), ("z", (), {}),
    ("w", (1,), {}), ("w", (True,), {}), ("w", (), {"k": 2}), ("w", (1,), {"m": 3}),
    ("v", (0,), {}), ("v", (1.0,), {}), ("u", (), {}), ("t", (), {}), ("f", (), {}),
    ("g", (), {}), ("d", (), {}), ("e", (), {}), ("_Fam__secret", (), {}),
]
ADDRESSES = [
    ("x", {}), ("xa", {}), ("y", {}), ("z", {}), ("w", {"k": 1, "m": 1}), ("w", {"k": 2, "m": 1}),
    ("w", {"k": 1}), ("w", {"k": 1, "m": 3}), ("v", {"k": 0}), ("v", {"k": 1}), ("u", {}), ("t", {}),
    ("f", {}), ("g", {}), ("d", {}), ("e", {}), ("__secret", {}), ("_Fam__secret", {}), ("nosuch", {}),
]
BAD_LOAD_NAMES = ["w", "plain", "CONST", "nosuch"]
BODIES = ["x", "y", "z", "w", "v", "u", "t", "f", "g", "d", "e", "secret"]


class CacheMachine(RuleBasedStateMachine):
    @initialize()
    def setup(self):
        inputs = {name: 1 for name in INPUT_NAMES}
        inputs["fail"] = False
        # Each object has inputs of its own, since a change made while one of them computes
        # must not reach the other before its own computation.
        self.real = RealFam()
        self.real.inputs, self.real.counts, self.real.hooks, self.real.hook_log = dict(inputs), {}, {}, []
        self.model = ModelInstance(ModelFam, inputs=dict(inputs), counts={}, hooks={}, hook_log=[])

    def both(self, op):
        real, model = outcome(lambda: op(self.real)), outcome(lambda: op(self.model))
        assert real == model

    @rule(name=st.sampled_from(INPUT_NAMES), value=st.integers(0, 3))
    def set_input(self, name, value):
        for obj in (self.real, self.model):
            obj.inputs[name] = value

    @rule()
    def toggle_failure(self):
        for obj in (self.real, self.model):
            obj.inputs["fail"] = not obj.inputs["fail"]

    @rule(
        call=st.sampled_from(CALLS),
        at=st.sampled_from(BODIES),
        change=st.one_of(
            st.tuples(st.just("update"), st.sampled_from(ADDRESSES), st.sampled_from(INPUT_NAMES), st.integers(0, 3)),
            st.tuples(st.just("clear_one"), st.sampled_from(ADDRESSES)),
            st.just(("clear_all",)),
            st.tuples(st.just("load"), st.sampled_from(SERIALISABLE), st.integers(0, 3)),
        ),
    )
    def call_with_change(self, call, at, change):
        """A call during which one body (perhaps a nested one) makes a change before it returns:
        an input and the entry computed from it, one entry cleared, all cleared, or one loaded."""

        def make_change(obj):
            if change[0] == "update":
                _, (name, kwargs), input_name, value = change
                obj.inputs[input_name] = value
                return obj.update_cached_value(name, value, **kwargs)
            if change[0] == "clear_one":
                name, kwargs = change[1]
                return obj.clear_cached_value(name, **kwargs)
            if change[0] == "clear_all":
                return obj.clear_cache()
            return obj.load_cache({change[1]: change[2]})

        name, args, kwargs = call
        for obj in (self.real, self.model):
            obj.hooks[at] = make_change
        try:
            self.both(lambda obj: getattr(obj, name)(*args, **kwargs))
        finally:
            for obj in (self.real, self.model):
                obj.hooks.clear()

    @rule(call=st.sampled_from(CALLS))
    def call(self, call):
        name, args, kwargs = call
        self.both(lambda obj: getattr(obj, name)(*args, **kwargs))

    @rule(address=st.sampled_from(ADDRESSES), value=st.integers(-5, 5))
    def update(self, address, value):
        name, kwargs = address
        self.both(lambda obj: obj.update_cached_value(name, value, **kwargs))

    @rule(address=st.sampled_from(ADDRESSES))
    def clear_one(self, address):
        name, kwargs = address
        self.both(lambda obj: obj.clear_cached_value(name, **kwargs))

    @rule()
    def clear_all(self):
        self.both(lambda obj: obj.clear_cache())

    @rule(address=st.sampled_from(ADDRESSES), none_for_empty=st.booleans())
    def read(self, address, none_for_empty):
        name, kwargs = address
        self.both(lambda obj: obj.get_cached_value(name, **kwargs))
        passed = None if (none_for_empty and not kwargs) else kwargs
        self.both(lambda obj: obj.is_cached(name, passed))

    @rule(order=st.permutations(SERIALISABLE), extra=st.lists(st.sampled_from(["x", "w", "nosuch"]), max_size=2))
    def dump(self, order, extra):
        order = extra + order
        real, model = outcome(lambda: self.real.dump_cache(order)), outcome(lambda: self.model.dump_cache(order))
        assert real == model
        if real[0] == "ok":
            assert list(real[1]) == list(model[1])

    @rule(data=st.data())
    def load(self, data):
        names = data.draw(st.lists(st.sampled_from(SERIALISABLE), unique=True, max_size=5))
        if data.draw(st.booleans()):
            names.insert(data.draw(st.integers(0, len(names))), data.draw(st.sampled_from(BAD_LOAD_NAMES)))
        payload = {name: 1000 + i for i, name in enumerate(names)}
        order = data.draw(st.permutations(names)) + data.draw(st.lists(st.sampled_from(["y", "nosuch"]), max_size=2))
        self.both(lambda obj: obj.load_cache(payload, order=order))

    @invariant()
    def same_store(self):
        assert self.real.counts == self.model.counts
        assert self.real.hook_log == self.model.hook_log
        assert self.real.validation_state == self.model.validation_state
        assert self.real.cached_values == self.model.cached_values
        assert self.real.dependency_graph == self.model.dependency_graph


CacheMachine.TestCase.settings = settings(
    max_examples=150, stateful_step_count=40, deadline=None, database=None
)
TestCacheAgainstModel = CacheMachine.TestCase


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
