"""dump_cache and load_cache: argument conversion, which methods take part,
processing order, evaluation through cached calls, and round trips."""

import json
import os
import pickle
import shutil
import subprocess
import sys

import pytest

import corvane
from corvane import CorvaneBase, corvaned
from support import child_env

ser = corvaned(serialisable=True)


class Logged(CorvaneBase):
    """Serialisable a, b, c; `plain` undecorated; `nonser` decorated only."""

    def __init__(self):
        self.calls = []

    @ser
    def a(self):
        self.calls.append("a")
        return ["a", len(self.calls)]

    @ser
    def b(self):
        self.calls.append("b")
        return ["b", len(self.calls)]

    @ser
    def c(self):
        self.calls.append("c")
        return ["c", len(self.calls)]

    @corvaned()
    def nonser(self):
        self.calls.append("nonser")
        return "nonser"

    def plain(self):
        return "plain"

    @property
    def prop(self):
        return "prop"

    CONST = 3


class SeqLike:
    """A sequence that is not a list or tuple."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def _gen():
    yield "a"


BAD_ORDERS = [
    ("ab", None),
    (type("S", (str,), {})("a"), None),
    (5, "'int' object is not an instance of 'Sequence'"),
    ({"a": 1}, "'dict' object is not an instance of 'Sequence'"),
    ({"a"}, "'set' object is not an instance of 'Sequence'"),
    (_gen(), "'generator' object is not an instance of 'Sequence'"),
    (["a", 1], "'int' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("operation", ["dump", "load"])
@pytest.mark.parametrize(("order", "message"), BAD_ORDERS, ids=repr)
def test_bad_order_is_refused_before_anything_runs(operation, order, message):
    obj = Logged()
    with pytest.raises(TypeError) as info:
        if operation == "dump":
            obj.dump_cache(order)
        else:
            obj.load_cache({"a": 1}, order=order)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'order'"]
    assert obj.calls == []
    assert obj.validation_state == {}


@pytest.mark.parametrize("order", [None, [], (), SeqLike("b", "a"), ("b", "a")], ids=repr)
def test_accepted_orders(order):
    obj = Logged()
    dump = obj.dump_cache(order=order)
    assert set(dump) == {"a", "b", "c"}
    if order:
        assert list(dump)[:2] == ["b", "a"]
        assert obj.calls[:2] == ["b", "a"]


def test_collect_follows_mro_and_skips_dunder_names():
    class Base(CorvaneBase):
        @ser
        def shadowed_by_function(self):
            return "base"

        @ser
        def shadowed_by_attribute(self):
            return "base"

        @ser
        def inherited(self):
            return "base"

        @corvaned()
        def made_serialisable(self):
            return "base"

        @ser
        def redefined(self):
            return "base"

        @ser
        def __dunder__(self):
            return "dunder"

        @ser
        def __mangled(self):
            return "mangled"

    class Sub(Base):
        def shadowed_by_function(self):
            return "sub"

        shadowed_by_attribute = 1

        @ser
        def made_serialisable(self):
            return "sub"

        @ser
        def redefined(self):
            return "sub"

    Sub.__late = ser(lambda self: "late")  # set from outside: not mangled
    assert "__late" in Sub.__dict__
    dump = Sub().dump_cache()
    assert dump == {
        "inherited": "base",
        "made_serialisable": "sub",
        "redefined": "sub",
        "_Base__mangled": "mangled",
    }
    assert Base().dump_cache().keys() == {
        "shadowed_by_function", "shadowed_by_attribute", "inherited", "redefined", "_Base__mangled"
    }
    assert CorvaneBase().dump_cache() == {}


def test_given_order_first_duplicates_and_unknown_names_ignored():
    obj = Logged()
    dump = obj.dump_cache(["c", "c", "nothing", "plain", "nonser", "CONST", "a"])
    assert list(dump)[:2] == ["c", "a"]
    assert list(dump) == obj.calls  # each computed once, in key order
    assert set(dump) == {"a", "b", "c"}


def test_dump_evaluates_through_cached_calls():
    class Deps(CorvaneBase):
        def __init__(self):
            self.calls = []

        @ser
        def base(self):
            self.calls.append("base")
            return object()

        @corvaned(serialisable=True, dependencies=["base"])
        def derived(self):
            self.calls.append("derived")
            return (self.base(),)

    obj = Deps()
    first = obj.dump_cache(["base", "derived"])
    assert obj.calls == ["base", "derived"]
    assert first["derived"][0] is first["base"]
    second = obj.dump_cache()
    assert obj.calls == ["base", "derived"]
    assert all(second[n] is first[n] for n in first)

    obj.clear_cached_value("base")  # also invalidates derived
    third = obj.dump_cache(["base", "derived"])
    assert obj.calls == ["base", "derived", "base", "derived"]
    assert third["base"] is not first["base"]
    assert obj.get_cached_value("base") is third["base"]
    assert obj.get_cached_value("derived") is third["derived"]
    assert obj.validation_state == {"base": "valid", "derived": "valid"}


def test_exception_mid_dump_keeps_earlier_values():
    class Boom(Logged):
        @ser
        def boom(self):
            self.calls.append("boom")
            raise LookupError("boom")

    obj = Boom()
    with pytest.raises(LookupError, match="boom"):
        obj.dump_cache(["a", "boom", "b", "c"])
    assert obj.calls == ["a", "boom"]
    assert obj.cached_values == {"a": ["a", 1]}
    assert obj.validation_state == {"a": "valid", "boom": "invalid"}
    with pytest.raises(KeyError):
        obj.get_cached_value("b")


# --- load_cache ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("data", "message"),
    [
        ([("a", 1)], "'list' object is not an instance of 'dict'"),
        ((("a", 1),), "'tuple' object is not an instance of 'dict'"),
        (None, "'None' is not an instance of 'dict'"),
    ],
)
def test_load_refuses_data_that_is_not_a_dict(data, message):
    obj = Logged()
    with pytest.raises(TypeError) as info:
        obj.load_cache(data)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'data'"]
    assert obj.calls == []


def test_load_accepts_dict_subclass_without_consulting_its_methods():
    class Tricky(dict):
        def keys(self):
            return ["b"]

        def __getitem__(self, key):
            raise AssertionError("not to be used")

        def __iter__(self):
            return iter(["b"])

        def get(self, key, default=None):
            raise AssertionError("not to be used")

    obj = Logged()
    value = object()
    assert obj.load_cache(Tricky(a=value)) is None
    assert obj.calls == ["a"]
    assert obj.get_cached_value("a") is value
    assert obj.a() is value


def test_non_str_key_refused_before_any_method_runs():
    obj = Logged()
    with pytest.raises(TypeError, match=r"^'int' object is not an instance of 'str'$"):
        obj.load_cache({"a": 1, 1: 2, "b": 3}, order=["a", "b"])
    assert obj.calls == []
    assert obj.cached_values == {}


@pytest.mark.parametrize(
    ("name", "error", "message"),
    [
        ("plain", ValueError, "Method 'plain' is not decorated with @corvaned"),
        ("prop", ValueError, "Method 'prop' is not decorated with @corvaned"),
        ("CONST", ValueError, "Method 'CONST' is not decorated with @corvaned"),
        ("nonser", ValueError, "Method 'nonser' is not marked as serialisable"),
        ("missing", AttributeError, None),
    ],
)
def test_bad_names_fail_when_their_turn_comes_without_rollback(name, error, message):
    obj = Logged()
    loaded_a, loaded_c = object(), object()
    with pytest.raises(error) as info:
        obj.load_cache({"c": loaded_c, name: 1, "a": loaded_a, "b": 2}, order=["a", name])
    if message is not None:
        assert str(info.value) == message
    assert obj.calls == ["a"]  # nothing outside `order` is touched after the failure
    assert obj.cached_values == {"a": loaded_a}
    assert obj.get_cached_value("a") is loaded_a


def test_order_names_missing_from_data_are_skipped_and_duplicates_load_once():
    obj = Logged()
    assert obj.load_cache({}) is None
    assert obj.load_cache({}, order=["a", "missing", "plain"]) is None
    assert obj.calls == [] and obj.validation_state == {}

    value = object()
    obj.load_cache({"b": value}, order=["nothing", "b", "b", "plain"])
    assert obj.calls == ["b"]
    assert obj.b() is value
    assert obj.calls == ["b"]


def test_load_computes_only_entries_that_are_not_valid():
    obj = Logged()
    obj.a()
    obj.b()
    obj.clear_cached_value("b")
    obj.load_cache({"a": "A", "b": "B", "c": "C"}, order=["a", "b", "c"])
    assert obj.calls == ["a", "b", "b", "c"]
    assert [obj.a(), obj.b(), obj.c()] == ["A", "B", "C"]
    assert obj.validation_state == dict.fromkeys("abc", "valid")


class Tracked(CorvaneBase):
    def __init__(self):
        self.seen = []

    @corvaned(serialisable=True, track_runtime_dependencies=True)
    def a(self):
        got = self.b()
        self.seen.append(("a", got))
        return "computed a"

    @ser
    def b(self):
        self.seen.append(("b",))
        return "computed b"


@pytest.mark.parametrize(
    ("order", "seen_by_a"), [(["b", "a"], "loaded b"), (["a", "b"], "computed b")]
)
def test_load_order_decides_what_a_dependent_computation_sees(order, seen_by_a):
    obj = Tracked()
    loaded_a = object()
    obj.load_cache({"a": loaded_a, "b": "loaded b"}, order=order)
    assert obj.seen == [("b",), ("a", seen_by_a)]
    assert obj.a() is loaded_a
    assert obj.b() == "loaded b"
    assert obj.validation_state == {"a": "valid", "b": "valid"}
    assert obj.dependency_graph == {"a": set(), "b": {"a"}}
    assert len(obj.seen) == 2


class Chain(CorvaneBase):
    """dep = base() * 10 (declared); `probe` runs inside dep's body when set."""

    def __init__(self):
        self.runs = []
        self.probe = None
        self.base_value = 1

    @corvaned(serialisable=True)
    def base(self):
        self.runs.append("base")
        return self.base_value

    @corvaned(dependencies=["base"], serialisable=True)
    def dep(self):
        self.runs.append("dep")
        got = self.base() * 10
        if self.probe is not None:
            probe, self.probe = self.probe, None
            probe(self)
        return got


def load_base(obj):
    obj.load_cache({"base": 5})


# How a load into an instance leaves the values computed from the ones it replaces:
# (preparation, the load, expected dep() afterwards, states right after the load, runs of the bodies)
LOAD_CASES = {
    # dep was computed from the replaced base: invalid, and computed again from the loaded one.
    "dependent computed before": (
        lambda o: o.dep(), load_base, 50,
        {"base": "valid", "dep": "invalid"}, ["dep", "base", "dep"],
    ),
    # dep's body reads base (1), then the load replaces it: dep is returned but not kept.
    "dependent running during the load": (
        lambda o: setattr(o, "probe", load_base), lambda o: o.dep(), 50,
        {"base": "valid", "dep": "invalid"}, ["dep", "base", "dep"],
    ),
    # Both entered by this very load, in either order: neither invalidates the other.
    "both loaded, base first": (
        lambda o: o.dep(), lambda o: o.load_cache({"base": 5, "dep": 7}, order=["base", "dep"]), 7,
        {"base": "valid", "dep": "valid"}, ["dep", "base", "dep"],
    ),
    "both loaded, dependent first": (
        lambda o: o.dep(), lambda o: o.load_cache({"base": 5, "dep": 7}, order=["dep", "base"]), 7,
        {"base": "valid", "dep": "valid"}, ["dep", "base"],
    ),
    # A fresh instance: loading computes each loaded method once and invalidates nothing.
    "fresh instance": (
        lambda o: None, lambda o: o.load_cache({"base": 5, "dep": 7}, order=["base", "dep"]), 7,
        {"base": "valid", "dep": "valid"}, ["base", "dep"],
    ),
}


@pytest.mark.parametrize(("prepare", "load", "dep", "states", "runs"), LOAD_CASES.values(), ids=LOAD_CASES.keys())
def test_a_load_invalidates_what_was_computed_from_the_values_it_replaces(prepare, load, dep, states, runs):
    obj = Chain()
    prepare(obj)
    load(obj)
    assert obj.validation_state == states
    assert obj.base() == 5
    assert obj.dep() == dep
    assert obj.runs == runs
    assert obj.validation_state == {"base": "valid", "dep": "valid"}


def test_use_cache_false_serialisable_is_computed_loaded_and_not_served():
    class Uncached(CorvaneBase):
        runs = 0

        @corvaned(use_cache=False, serialisable=True)
        def value(self):
            type(self).runs += 1
            return type(self).runs

    obj = Uncached()
    loaded = object()
    obj.load_cache({"value": loaded})
    assert Uncached.runs == 1
    assert obj.cached_values == {"value": loaded}
    assert obj.validation_state == {"value": "permanently invalid"}
    assert obj.get_cached_value("value") is None
    assert obj.value() == 2


def test_round_trip_between_instances_keeps_identity():
    source, target = Logged(), Logged()
    dump = source.dump_cache()
    target.load_cache(dump)
    assert sorted(target.calls) == ["a", "b", "c"]
    for name, value in dump.items():
        assert target.get_cached_value(name) is value
        assert getattr(target, name)() is value
    assert sorted(target.calls) == ["a", "b", "c"]
    assert target.validation_state == dict.fromkeys("abc", "valid")


class Renamed(CorvaneBase):
    def __init__(self):
        self.calls = []

    @ser
    def __secret(self):
        self.calls.append("secret")
        return object()

    @ser
    def original(self):
        self.calls.append("original")
        return object()

    alias = original


def test_round_trip_of_mangled_and_aliased_methods():
    source = Renamed()
    dump = source.dump_cache()
    assert dump.keys() == {"_Renamed__secret", "original", "alias"}
    assert dump["alias"] is dump["original"]
    assert source.validation_state.keys() == {"__secret", "original"}

    target = Renamed()
    target.load_cache(dump)
    assert target._Renamed__secret() is dump["_Renamed__secret"]
    assert target.original() is dump["original"]
    assert target.alias() is dump["original"]
    assert target.get_cached_value("__secret") is dump["_Renamed__secret"]
    assert target.cached_values.keys() == {"__secret", "original"}
    assert target.validation_state == {"__secret": "valid", "original": "valid"}


@pytest.mark.parametrize("name", ["alias", "_Renamed__secret"])
def test_loading_under_a_second_name_serves_the_method(name):
    obj = Renamed()
    value = object()
    obj.load_cache({name: value})
    method = getattr(obj, name)
    assert method() is value
    assert len(obj.calls) == 1
    assert obj.cached_values == {{"alias": "original"}.get(name, "__secret"): value}


def test_dump_of_plain_values_survives_pickle():
    class Plain(CorvaneBase):
        @ser
        def number(self):
            return 42

        @ser
        def text(self):
            return "ünïcode"

        @ser
        def nested(self):
            return {"list": [1, 2.5, None], "tuple": (True, b"raw")}

    dump = Plain().dump_cache()
    restored = pickle.loads(pickle.dumps(dump))
    target = Plain()
    target.load_cache(restored)
    assert target.cached_values == dump
    for name in dump:
        assert target.get_cached_value(name) is restored[name]
    assert set(target.validation_state.values()) == {"valid"}


# --- the shuffle of the remaining names --------------------------------------------

SIX = "pqrstu"


def _six_class():
    def make(name):
        def method(self):
            self.log.append(name)
            return name

        method.__name__ = name
        return ser(method)

    ns = {name: make(name) for name in SIX}
    ns["__init__"] = lambda self: setattr(self, "log", [])
    return type("Six", (CorvaneBase,), ns)


def test_remaining_names_are_shuffled_afresh_on_every_call():
    # With 6 names, 60 draws all giving one order has probability 720**-59.
    cls = _six_class()
    obj = cls()
    dump_orders = {tuple(obj.dump_cache()) for _ in range(60)}
    assert len(dump_orders) >= 2
    assert all(sorted(o) == list(SIX) for o in dump_orders)

    load_orders = set()
    data = {name: name.upper() for name in SIX}
    for _ in range(60):
        fresh = cls()
        fresh.load_cache(data)
        assert sorted(fresh.log) == list(SIX)
        load_orders.add(tuple(fresh.log))
    assert len(load_orders) >= 2

    # Names given in `order` stay in front; only the others move.
    tails = set()
    for _ in range(60):
        fresh = cls()
        fresh.load_cache(data, order=["u", "p"])
        assert fresh.log[:2] == ["u", "p"]
        tails.add(tuple(fresh.log[2:]))
        assert tuple(fresh.dump_cache(["t", "q"]))[:2] == ("t", "q")
    assert len(tails) >= 2


# --- an unreadable random source ------------------------------------------------------

FAILING_GETRANDOM = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C"
#endif
ssize_t getrandom(void *buf, size_t len, unsigned int flags) {
    const char *marker = getenv("CORVANE_TEST_BREAK_RANDOM");
    if (marker != NULL) {
        int fd = open(marker, O_CREAT | O_WRONLY, 0600);
        if (fd >= 0) close(fd);
        errno = EIO;
        return -1;
    }
    return syscall(SYS_getrandom, buf, len, flags);
}
"""

SCRIPT = r"""
import json, os, sys
from corvane import CorvaneBase, corvaned

class Three(CorvaneBase):
    def __init__(self):
        self.calls = []

    @corvaned(serialisable=True)
    def a(self):
        self.calls.append("a")
        return "a"

    @corvaned(serialisable=True)
    def b(self):
        self.calls.append("b")
        return "b"

    @corvaned(serialisable=True)
    def c(self):
        self.calls.append("c")
        return "c"

obj = Three()
os.environ["CORVANE_TEST_BREAK_RANDOM"] = sys.argv[2]
try:
    if sys.argv[1] == "dump":
        obj.dump_cache()
    else:
        obj.load_cache({"a": "loaded a", "b": "loaded b", "c": "loaded c"}, order=["a"])
except BaseException as exc:
    caught = exc
else:
    caught = None
del os.environ["CORVANE_TEST_BREAK_RANDOM"]
print(json.dumps({
    "raised": caught is not None,
    "is_exception": isinstance(caught, Exception),
    "bases": [c.__name__ for c in type(caught).__bases__] if caught is not None else None,
    "calls": obj.calls,
    "values": {k: v for k, v in obj.cached_values.items()},
}))
"""


@pytest.fixture(scope="module")
def failing_getrandom(tmp_path_factory):
    compiler = next((shutil.which(c) for c in ("cc", "gcc", "c++", "g++") if shutil.which(c)), None)
    if compiler is None:
        pytest.skip("no C compiler to build the preload library")
    directory = tmp_path_factory.mktemp("getrandom")
    source = directory / "fail_getrandom.c"
    source.write_text(FAILING_GETRANDOM)
    library = directory / "libfailgetrandom.so"
    cmd = [compiler, "-shared", "-fPIC", "-o", str(library), str(source)]
    if compiler.endswith("++"):
        cmd[1:1] = ["-x", "c++"]
    subprocess.run(cmd, check=True, capture_output=True)
    return library


@pytest.mark.parametrize(
    ("operation", "calls", "values"),
    [("dump", [], {}), ("load", ["a"], {"a": "loaded a"})],
)
def test_unreadable_random_source_raises_internal_error(failing_getrandom, tmp_path, operation, calls, values):
    marker = tmp_path / "getrandom-called"
    env = child_env(os.path.dirname(os.path.abspath(corvane.__file__)))
    # Appended, so a sanitizer runtime that must come first stays first.
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD", ""), str(failing_getrandom)]))
    env.pop("CORVANE_TEST_BREAK_RANDOM", None)
    proc = subprocess.run(
        [sys.executable, "-c", SCRIPT, operation, str(marker)],
        env=env, capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    assert marker.exists(), "the random source was not read through getrandom()"
    assert report["raised"]
    assert not report["is_exception"]
    assert report["bases"] == ["BaseException"]
    assert report["calls"] == calls
    assert report["values"] == values


def test_names_that_utf8_cannot_encode_are_refused_before_anything_is_dumped_or_loaded():
    class D(CorvaneBase):
        def __init__(self):
            self.runs = 0

        @corvaned(serialisable=True)
        def p(self):
            self.runs += 1
            return 0

    # An attribute name of the class is converted like every other name, whatever it holds.
    setattr(D, "\ud800", D.__dict__["p"])
    d = D()
    with pytest.raises(UnicodeEncodeError) as info:
        d.dump_cache()
    assert info.value.object == "\ud800"
    assert d.runs == 0
    assert d.validation_state == {}
    with pytest.raises(UnicodeEncodeError) as info:
        d.load_cache({"p": 1, "\ud800": 2})
    assert info.value.object == "\ud800"
    assert d.runs == 0
    assert d.cached_values == {}
    # The store was given back.
    assert d.p() == 0
    d.update_cached_value("p", 3)
    assert d.cached_values == {"p": 3}


def test_order_reporting_a_huge_length_is_still_read_by_iteration():
    class Seq:
        def __len__(self):
            return sys.maxsize

        def __getitem__(self, i):
            if i:
                raise IndexError
            return "a"

    class S(CorvaneBase):
        @corvaned(serialisable=True)
        def a(self):
            return 1

    assert S().dump_cache(Seq()) == {"a": 1}
    s = S()
    s.load_cache({"a": 5}, Seq())
    assert s.get_cached_value("a") == 5
