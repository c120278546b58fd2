"""Steps that wait for the store: a load entering its value, a finishing step ended by a signal,
and a process forked while threads held an instance's store. Each hang-prone case runs in a
child process with a timeout, so that a fault fails the test instead of hanging the suite."""

import os
import sys
import threading

import pytest

from corvane import CorvaneBase, corvaned

from support import run_child

CONFLICTS = {"Already borrowed", "Already mutably borrowed"}




class Loaded(CorvaneBase):
    def __init__(self):
        self.bodies = 0

    @corvaned(serialisable=True)
    def state(self):
        self.bodies += 1
        return "computed"

    @corvaned()
    def h(self, i):
        return i


def test_a_load_never_raises_after_the_method_body_ran():
    box = [Loaded()]
    stop = threading.Event()
    failures = []

    def hitter(k):
        try:
            n = k
            while not stop.is_set():
                n += 1
                try:
                    box[0].h(n % 8)
                except RuntimeError as e:
                    assert str(e) in CONFLICTS, e
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            failures.append(repr(e))

    loaded = []

    def loader():
        try:
            for _ in range(400):
                o = Loaded()
                for i in range(8):
                    o.h(i)
                box[0] = o
                try:
                    o.load_cache({"state": "loaded"})
                except RuntimeError as e:
                    # Only the registration call may meet a conflict, before its body.
                    assert str(e) in CONFLICTS, e
                    assert o.bodies == 0, "load_cache raised %r after the body ran" % str(e)
                else:
                    loaded.append(o)
        except BaseException as e:  # noqa: BLE001
            failures.append(repr(e))

    hitters = [threading.Thread(target=hitter, args=(k,)) for k in range(4)]
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for t in hitters:
            t.start()
        loader()
    finally:
        stop.set()
        for t in hitters:
            t.join(60)
        sys.setswitchinterval(old)
    assert failures == []
    assert loaded, "no load got through"
    for o in loaded:
        assert o.bodies == 1
        assert o.cached_values["state"] == "loaded"
        assert o.validation_state["state"] == "valid"


def test_a_signal_ends_a_finishing_step_waiting_for_a_thread_that_waits_for_this_one():
    # The main thread holds L around o.g(); when g's body returns, another thread holds the store
    # while a key's __eq__ waits for L. A signal's handler ends the finishing wait: g raises,
    # its value is not kept, L is let go, and both threads and the instance go on.
    code, out, err = run_child(
        """
        import signal, threading
        from corvane import CorvaneBase, corvaned

        L = threading.Lock()
        entered, start_other = threading.Event(), threading.Event()

        class Key:
            def __init__(self, waits):
                self.waits = waits
            def __hash__(self):
                return 1
            def __eq__(self, other):
                if self.waits:
                    entered.set()
                    with L:
                        pass
                return self is other

        class O(CorvaneBase):
            @corvaned(track_runtime_dependencies=True)
            def g(self):
                start_other.set()
                assert entered.wait(10)
                return "g"

            @corvaned()
            def m(self, k):
                return "m"

            @corvaned()
            def x(self):
                return "x"

        o = O()
        stored = Key(False)
        o.m(stored)
        stored.waits = True

        def other():
            start_other.wait()
            assert o.m(Key(False)) == "m"

        t = threading.Thread(target=other)
        t.start()

        class Interrupted(Exception):
            pass

        def handler(signum, frame):
            raise Interrupted

        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        try:
            with L:
                o.g()
        except Interrupted:
            print("interrupted")
        t.join(10)
        assert not t.is_alive()
        stored.waits = False
        assert o.validation_state.get("g") != "valid", o.validation_state
        # g's frame is gone: a call made now is nobody's dependency.
        assert o.x() == "x"
        assert o.dependency_graph["x"] == set(), o.dependency_graph
        assert o.g() == "g"
        assert o.validation_state["g"] == "valid"
        print("ok")
        """
    )
    assert (code, out, err) == (0, "interrupted\nok\n", "")


FORK_PRELUDE = """
import os, threading
from corvane import CorvaneBase, corvaned

class Key:
    on_eq = None
    def __hash__(self):
        return 1
    def __eq__(self, other):
        if self.on_eq is not None:
            self.on_eq()
        return self is other

class O(CorvaneBase):
    @corvaned()
    def m(self, k):
        return "m"

    @corvaned()
    def n(self, i):
        return i

    @corvaned()
    def f(self):
        return body()

o = O()
stored = Key()
o.m(stored)
entered, release = threading.Event(), threading.Event()

def hold():
    entered.set()
    assert release.wait(30)

def usable(o):
    # Every kind of use works: a hit, a miss, an update, a clear, a property.
    assert o.n(1) == 1 and o.n(2) == 2
    o.update_cached_value("n", 5, i=1)
    assert o.n(1) == 5
    o.clear_cached_value("n", i=2)
    assert o.n(2) == 2
    assert o.validation_state[("n", (("i", 1),))] == "valid"
    o.clear_cache()
    assert o.n(1) == 1

def in_child(check):
    pid = os.fork()
    if pid == 0:
        try:
            check()
            code = 0
        except BaseException as e:
            print("child:", repr(e), flush=True)
            code = 1
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)

def body():
    return "f"
"""

# How another thread holds the store when the main thread forks.
FORK_CASES = {
    # a key's __eq__ under the shared hold of a lookup
    "shared, in a lookup": "stored.on_eq = hold; t = threading.Thread(target=lambda: o.m(Key()))",
    # a key's __eq__ under the exclusive hold of an access method
    "exclusive, in an access method": (
        "k2 = Key(); o.m(k2); stored.on_eq = hold; "
        "t = threading.Thread(target=lambda: o.is_cached('m', {'k': k2}))"
    ),
}


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
@pytest.mark.parametrize("holder", FORK_CASES.values(), ids=FORK_CASES.keys())
def test_a_child_forked_while_another_thread_held_the_store_can_use_it(holder):
    code, out, err = run_child(
        FORK_PRELUDE
        + holder
        + """
# A cached call whose body forks while the other thread holds the store: its finishing step
# completes in the child at once, and in the parent once the other thread lets the store go.
parent, children, done = os.getpid(), [], []
in_body, go_fork = threading.Event(), threading.Event()
def body():
    in_body.set()
    assert go_fork.wait(10)
    pid = os.fork()
    if pid:
        children.append(pid)
    return "f"
def forking_call():
    got = o.f()
    if os.getpid() != parent:
        try:
            assert got == "f" and o.validation_state["f"] == "valid"
            usable(o)
            code = 0
        except BaseException as e:
            print("child:", repr(e), flush=True)
            code = 1
        os._exit(code)
    done.append(got)
c = threading.Thread(target=forking_call)
c.start()
assert in_body.wait(10)
t.start()
assert entered.wait(10)
stored.on_eq = None
# A child forked by this thread meanwhile can use the instance too.
assert in_child(lambda: usable(o)) == 0
go_fork.set()
c.join(1)
release.set()
t.join(10)
c.join(10)
assert done == ["f"], done
assert o.validation_state["f"] == "valid"
_, status = os.waitpid(children[0], 0)
assert os.waitstatus_to_exitcode(status) == 0
usable(o)
print("ok")
"""
    )
    assert (code, out, err) == (0, "ok\n", "")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_fork_inside_a_keys_eq_keeps_the_forking_threads_own_hold():
    # The thread that forks holds the store itself (shared, in a lookup's __eq__): in the child
    # that hold is still there until the lookup ends, and then the store is free.
    code, out, err = run_child(
        FORK_PRELUDE
        + """
results = []
def fork_here():
    stored.on_eq = None
    pid = os.fork()
    if pid == 0:
        results.append("child")
    else:
        results.append(pid)

def check_in_child():
    try:
        o.n(7)
    except RuntimeError as e:
        results.append(str(e))
    else:
        results.append("changed")

def probe():
    check_in_child()

stored.on_eq = lambda: (fork_here(), probe())
assert o.m(Key()) == "m"
if results[0] == "child":
    # Inside the __eq__ the hold was shared: the miss was refused; after the lookup, all works.
    ok = results[1] == "Already borrowed"
    try:
        usable(o)
    except BaseException as e:
        print("child:", repr(e), flush=True)
        ok = False
    os._exit(0 if ok else 1)
_, status = os.waitpid(results[0], 0)
assert os.waitstatus_to_exitcode(status) == 0
assert results[1] == "Already borrowed"
usable(o)
print("ok")
"""
    )
    assert (code, out, err) == (0, "ok\n", "")
