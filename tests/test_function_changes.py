"""Changes to a decorated function between calls are seen by the very next call.

The cached call keeps what binding needs from the function and only compares the function's
fields with it on each call; every row below changes the function after it has been called once
(so that what was kept is out of date) and checks that the next call binds as `inspect` does for
the function as it is now. Each change is made once on the calling thread and once from another
thread.
"""

import inspect
import threading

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


@pytest.mark.parametrize("elsewhere", [False, True], ids=["same thread", "other thread"])
@pytest.mark.parametrize("change, calls", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_next_call_binds_by_the_new_state(change, calls, elsewhere):
    f = make_function()
    cls = type("C", (CorvaneBase,), {"f": corvaned()(f)})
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
        check_call(f, second, args, kwargs)
        assert first.validation_state == second.validation_state


@pytest.mark.parametrize("elsewhere", [False, True], ids=["same thread", "other thread"])
def test_a_change_undone_is_seen_too(elsewhere):
    f = make_function()
    cls = type("C", (CorvaneBase,), {"f": corvaned()(f)})
    inst = cls()
    inst.f()
    apply(set_signature, f, elsewhere)
    with pytest.raises(TypeError, match="too many positional arguments"):
        inst.f(1)
    apply(empty_dict_again, f, elsewhere)  # the same __dict__ object, emptied
    assert inst.f(1) == ("f", 1, 2)
    apply(lambda g: setattr(g, "__defaults__", (1,)), f, elsewhere)  # an equal, new tuple
    assert inst.f() == ("f", 1, 2)
    assert set(inst.validation_state) == {("f", (("k", 2), ("x", 1)))}


@pytest.mark.parametrize("elsewhere", [False, True], ids=["same thread", "other thread"])
def test_annotations_are_never_evaluated_whatever_they_become(elsewhere):
    def f(self, x: Missing = 1):  # noqa: F821 - a name that does not exist
        runs.append(x)
        return x

    runs = []
    cls = type("C", (CorvaneBase,), {"f": corvaned()(f)})
    inst = cls()
    assert inst.f() == 1
    apply(lambda g: setattr(g, "__annotations__", {"x": int}), f, elsewhere)
    assert inst.f() == 1

    def failing(format):
        raise ZeroDivisionError("annotations")

    apply(lambda g: setattr(g, "__annotate__", failing), f, elsewhere)
    assert inst.f(2) == 2
    assert inst.f(x=1) == 1
    assert runs == [1, 2]
    assert inst.validation_state == {("f", (("x", 1),)): "valid", ("f", (("x", 2),)): "valid"}


def test_a_hash_that_replaces_the_defaults_midway():
    """The key binds by the defaults the call started with (the body, which runs later, already
    sees the new ones); the next call binds by the new ones."""

    def f(self, x, y=None):
        return (x, y)

    class ChangesDefaults:
        def __hash__(self):
            f.__defaults__ = ("late",)
            return 1

        def __eq__(self, other):
            return self is other

    cls = type("C", (CorvaneBase,), {"f": corvaned()(f)})
    inst = cls()
    arg = ChangesDefaults()
    first = inst.f(arg)
    assert first == (arg, "late")
    assert inst.get_cached_value("f", x=arg, y=None) is first
    assert inst.f(arg) == (arg, "late")
    assert set(inst.validation_state) == {
        ("f", (("x", arg), ("y", None))),
        ("f", (("x", arg), ("y", "late"))),
    }
