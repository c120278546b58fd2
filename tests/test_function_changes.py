"""Changes to a decorated function between calls are seen by the very next call.

The cached call keeps what binding needs from the function and only compares the function's
fields with it on each call; every row below changes the function after it has been called once
(so that what was kept is out of date) and checks that the next call binds as `inspect` does for
the function as it is now. Each change is made once on the calling thread and once from another
thread.
"""

import functools
import inspect
import subprocess
import sys
import sysconfig
import threading
import types

import pytest

from corvane import CorvaneBase, corvaned
from test_binding_differential import check_call


def other(self, y, z=3):
    return ("other", y, z)


def one_parameter_signature():
    return inspect.Signature([inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)])


def set_code(f):
    f.__code__ = other.__code__
    f.__defaults__ = (4,)
    f.__kwdefaults__ = None


def set_kwdefault_in_place(f):
    f.__kwdefaults__["k"] = 7


def drop_kwdefault_in_place(f):
    del f.__kwdefaults__["k"]


def change_another_functions_kwdefaults(f):
    # Watched keyword-default dicts share one count of changes: this moves it without touching f.
    unrelated.__kwdefaults__["k"] += 1


def unrelated(self, *, k=0):
    return k


corvaned()(unrelated)  # its keyword defaults are now watched too


def set_wrapped(f):
    f.__wrapped__ = other


def set_signature(f):
    f.__signature__ = one_parameter_signature()


def replace_dict(f):
    f.__dict__ = {"__signature__": one_parameter_signature()}


def empty_dict_again(f):
    f.__dict__.clear()


# (id, change, calls made after it as (args, kwargs))
CHANGES = [
    ("defaults", lambda f: setattr(f, "__defaults__", (5,)), [((), {}), ((1,), {})]),
    ("defaults removed", lambda f: setattr(f, "__defaults__", None), [((), {}), ((1,), {})]),
    ("kwdefaults", lambda f: setattr(f, "__kwdefaults__", {"k": 9}), [((), {}), ((), {"k": 1})]),
    ("kwdefaults removed", lambda f: setattr(f, "__kwdefaults__", None), [((), {}), ((), {"k": 1})]),
    ("kwdefault set in place", set_kwdefault_in_place, [((), {})]),
    ("kwdefault deleted in place", drop_kwdefault_in_place, [((), {}), ((), {"k": 1})]),
    ("another function's kwdefaults", change_another_functions_kwdefaults, [((), {}), ((), {"k": 1})]),
    ("code", set_code, [((7,), {}), ((), {}), ((7, 8), {})]),
    ("__wrapped__", set_wrapped, [((7,), {}), ((), {})]),
    ("__signature__", set_signature, [((), {}), ((1,), {})]),
    ("__dict__ replaced", replace_dict, [((), {}), ((1,), {})]),
]


def make_function():
    def f(self, x=1, *, k=2):
        return ("f", x, k)

    return f


def apply(change, f, elsewhere):
    if not elsewhere:
        change(f)
        return
    errors = []

    def run():
        try:
            change(f)
        except BaseException as e:  # reported on the test's thread
            errors.append(e)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert not errors, errors


def passed_through(f):
    @functools.wraps(f)
    def wrapper(*args, **kwargs):
        return f(*args, **kwargs)

    return wrapper


# What is decorated: the function that is changed, or a chain of wrappers ending in it.
DECORATED = {
    "the function": lambda f: f,
    "a functools.wraps wrapper of it": passed_through,
    "two wrappers of it": lambda f: passed_through(passed_through(f)),
    "a functools.cache of it": functools.cache,
}


@pytest.mark.parametrize("decorated", DECORATED)
@pytest.mark.parametrize("elsewhere", [False, True], ids=["same thread", "other thread"])
@pytest.mark.parametrize("change, calls", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_next_call_binds_by_the_new_state(change, calls, elsewhere, decorated):
    f = make_function()
    g = DECORATED[decorated](f)
    cls = type("C", (CorvaneBase,), {"f": corvaned()(g)})
    assert cls().f() == ("f", 1, 2)  # binding has now read the function once
    apply(change, f, elsewhere)
    for args, kwargs in calls:
        # The cached call first, before inspect has looked at the function (which can give it an
        # empty __dict__ and so change it once more), then inspect's verdict on another instance.
        first = cls()
        try:
            first.f(*args, **kwargs)
        except TypeError:
            pass
        second = cls()
        check_call(g, second, args, kwargs)
        assert first.validation_state == second.validation_state


@pytest.mark.parametrize("elsewhere", [False, True], ids=["same thread", "other thread"])
def test_a_wrapper_given_another_function_to_wrap(elsewhere):
    f = make_function()
    g = passed_through(f)
    cls = type("C", (CorvaneBase,), {"f": corvaned()(g)})
    inst = cls()
    assert inst.f(5) == ("f", 5, 2)
    apply(lambda w: setattr(w, "__wrapped__", other), g, elsewhere)
    assert inst.f(7) == ("f", 7, 2)  # the wrapper still calls f, but binds by other's parameters
    assert ("f", (("y", 7), ("z", 3))) in inst.validation_state
    apply(lambda w: w.__dict__.pop("__wrapped__"), g, elsewhere)
    with pytest.raises(TypeError, match="unhashable type: 'dict'"):  # (*args, **kwargs) of its own
        inst.f(1)


def positional(self, width, height=2):
    return ("f", width, height)


def other_positional(self, w, height=2):
    return ("g", w, height)


def set_signature_with_default(f):
    P = inspect.Parameter
    f.__signature__ = inspect.Signature(
        [P("self", P.POSITIONAL_OR_KEYWORD), P("width", P.POSITIONAL_OR_KEYWORD),
         P("height", P.POSITIONAL_OR_KEYWORD, default=7)])


# A method with positional-or-keyword parameters only, whose hits with positional arguments of
# built-in types are served straight from the arguments: (id, change, the call after it, what
# it returns, the key it must be stored under).
POSITIONAL_CHANGES = [
    ("defaults", lambda f: setattr(f, "__defaults__", (5,)), (3,), ("f", 3, 5),
     ("f", (("height", 5), ("width", 3)))),
    ("code", lambda f: setattr(f, "__code__", other_positional.__code__), (3,), ("g", 3, 2),
     ("f", (("height", 2), ("w", 3)))),
    ("__signature__", set_signature_with_default, (3,), ("f", 3, 2),
     ("f", (("height", 7), ("width", 3)))),
    ("__wrapped__", set_wrapped, (3,), ("f", 3, 2), ("f", (("y", 3), ("z", 3)))),
]


@pytest.mark.parametrize("decorated", ["the function", "a functools.wraps wrapper of it"])
@pytest.mark.parametrize("elsewhere", [False, True], ids=["same thread", "other thread"])
@pytest.mark.parametrize("change, args, result, key", [c[1:] for c in POSITIONAL_CHANGES],
                         ids=[c[0] for c in POSITIONAL_CHANGES])
def test_a_positional_hit_after_a_change_binds_by_the_new_state(change, args, result, key, elsewhere, decorated):
    f = types.FunctionType(positional.__code__, positional.__globals__, "f", positional.__defaults__)
    cls = type("C", (CorvaneBase,), {"f": corvaned()(DECORATED[decorated](f))})
    inst = cls()
    for _ in range(2):  # the second call is a hit
        assert inst.f(3) == ("f", 3, 2)
    apply(change, f, elsewhere)
    for _ in range(2):
        assert inst.f(*args) == result
    assert key in inst.validation_state
    assert inst.validation_state[key] == "valid"


def test_a_positional_hit_after_the_defaults_are_removed_raises():
    f = types.FunctionType(positional.__code__, positional.__globals__, "f", positional.__defaults__)
    inst = type("C", (CorvaneBase,), {"f": corvaned()(f)})()
    inst.f(3)
    inst.f(3)
    f.__defaults__ = None
    with pytest.raises(TypeError, match="height"):
        inst.f(3)
    assert inst.f(3, 2) == ("f", 3, 2)  # the key it had is still stored


COUNTED = []


def counted(self, x=1, *, k=2):
    COUNTED.append(x)
    return ("f", x, k)


def test_changes_to_a_dict_that_binding_reads_but_does_not_use():
    """A wrapper whose own attribute changes before every call (as one that counts its calls
    there would): each call finds a dict it read changed, reads the function again and finds
    the binding as it was, so hits stay hits."""
    f = make_function()
    g = passed_through(f)
    g.calls = 0
    cls = type("C", (CorvaneBase,), {"f": corvaned()(g)})
    inst = cls()
    runs = COUNTED
    runs.clear()
    f.__code__ = counted.__code__
    for _ in range(3):
        g.calls += 1
        assert inst.f(4) == ("f", 4, 2)
        g.__dict__["note"] = g.calls
        assert inst.f(x=4, k=2) == ("f", 4, 2)
    assert runs == [4]
    f.__defaults__ = (6,)
    g.calls += 1
    assert inst.f() == ("f", 6, 2)
    assert runs == [4, 6]
    assert set(inst.validation_state) == {("f", (("k", 2), ("x", 4))), ("f", (("k", 2), ("x", 6)))}


FREED_CHILD = r"""
import gc, sys, threading, weakref
from corvane import CorvaneBase, corvaned


def change_then_free(changes):
    def rows(self, table=None):
        return table

    cls = type("C", (CorvaneBase,), {"rows": corvaned()(rows)})

    class Table:
        pass

    first = Table()
    rows.__defaults__ = (first,)
    inst = cls()
    assert inst.rows() is first
    kept = weakref.ref(first)
    del first
    for i in range(changes):
        rows.__defaults__ = (i,)  # each change seen by the call after it
        assert inst.rows() == i
    assert kept() is not None  # every snapshot is kept until the decorator goes
    del cls, inst, rows
    gc.collect()
    assert kept() is None, "the decorator was not freed"


changes, stack = int(sys.argv[1]), int(sys.argv[2])
if stack:
    threading.stack_size(stack)
    failures = []

    def run():
        try:
            change_then_free(changes)
        except BaseException as e:
            failures.append(repr(e))

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert not failures, failures
else:
    change_then_free(changes)
print("ok")
"""


@pytest.mark.skipif(bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
                    reason="a free-threaded build never frees a decorator, nor what it keeps")
@pytest.mark.parametrize("changes, stack", [(400_000, 0), (20_000, 256 * 1024)],
                         ids=["400,000 changes", "20,000 changes on a 256 KiB thread stack"])
def test_a_decorator_changed_many_times_is_freed(changes, stack):
    # Run apart: freeing the snapshots one inside the other would overflow the C stack.
    done = subprocess.run([sys.executable, "-c", FREED_CHILD, str(changes), str(stack)],
                          capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")
