"""Waits that a signal ends, a fork interrupts or a greenlet switches out of. The cases that can
hang run in a child interpreter with a timeout, so that a fault fails the test instead of hanging
the suite; run on the debug interpreter, the child is a debug interpreter too."""

import os

import pytest

from support import run_child


# Another thread holds the store of `o` (shared, in a lookup whose key's __eq__ waits for `L`)
# while the main thread, which holds `L`, needs it: only a signal's handler can end that wait.
HELD_BY_ANOTHER = """
import os, signal, sys, threading
from corvane import CorvaneBase, corvaned

L = threading.Lock()
entered, start_other = threading.Event(), threading.Event()

class Key:
    waits = False
    def __init__(self, name):
        self.name = name
    def __hash__(self):
        return 1
    def __eq__(self, other):
        if Key.waits:
            entered.set()
            with L:
                pass
        return self.name == other.name

class Interrupted(Exception):
    pass

def other():
    start_other.wait()
    o.m(Key("stored"))  # found equal: a read, under the shared hold alone

def start_holder():
    t = threading.Thread(target=other)
    t.start()
    return t
"""


def test_a_hit_after_an_abandoned_finishing_step_still_records_its_edge():
    # b's finishing wait is ended by a signal, and b's frame is left for the next exclusive use
    # to take off. A hit of c inside the tracked a, made before any such use, must not take b's
    # frame for its caller: a depends on c, and an update of c invalidates a (a calls b once more,
# so that it ends valid).
    code, out, err = run_child(
        HELD_BY_ANOTHER
        + """
class O(CorvaneBase):
    def __init__(self):
        self.c_value = 1
    @corvaned(track_runtime_dependencies=True)
    def a(self):
        try:
            self.b()
        except Interrupted:
            print("b interrupted")
        if L.locked():
            L.release()
        t.join(10)
        Key.waits = False
        v = self.c()
        self.b()  # b again, so that a's dependencies end valid
        return ("a", v)
    @corvaned()
    def b(self):
        if not start_other.is_set():
            Key.waits = True
            start_other.set()
            assert entered.wait(10)
        return "b"
    @corvaned()
    def c(self):
        return self.c_value
    @corvaned()
    def m(self, k):
        return "m"

o = O()
o.m(Key("stored"))
assert o.c() == 1
t = start_holder()
signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(Interrupted()))
signal.setitimer(signal.ITIMER_REAL, 0.5)
L.acquire()
assert o.a() == ("a", 1)
assert o.validation_state["a"] == "valid"
assert "a" in o.dependency_graph["c"], o.dependency_graph
o.update_cached_value("c", 2)
assert o.validation_state["a"] == "invalid", o.validation_state
o.c_value = 2
assert o.a() == ("a", 2)
print("ok")
"""
    )
    assert (code, out, err) == (0, "b interrupted\nok\n", "")


def test_a_signal_during_the_finishing_wait_of_a_body_that_raised_keeps_both_exceptions():
    # The handler runs with no exception pending (a debug interpreter asserts that), its
    # exception ends the call, and the body's ValueError is its context, not lost.
    code, out, err = run_child(
        HELD_BY_ANOTHER
        + """
class O(CorvaneBase):
    @corvaned()
    def b(self):
        Key.waits = True
        start_other.set()
        assert entered.wait(10)
        raise ValueError("from the body")
    @corvaned()
    def m(self, k):
        return "m"

o = O()
o.m(Key("stored"))
t = start_holder()
seen = []
def handler(*_):
    seen.append(sys.exc_info()[1])
    raise Interrupted("from the handler")
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.5)
L.acquire()
try:
    o.b()
except Interrupted as e:
    assert isinstance(e.__context__, ValueError), repr(e.__context__)
    assert str(e.__context__) == "from the body"
    print("interrupted")
L.release()
t.join(10)
Key.waits = False
assert not t.is_alive()
assert seen == [None], seen
assert o.validation_state["b"] == "invalid"
print("ok")
"""
    )
    assert (code, out, err) == (0, "interrupted\nok\n", "")


# Which request waits, and for which kind of hold of another thread; a signal's handler forks
# during the wait. The child must get the store (only its own thread is left) and go on.
FORK_IN_WAIT = {
    "an update waits for a shared hold": ("o.m(Key('stored'))", "o.update_cached_value('c', 5)"),
    "a property waits for an exclusive hold": ("o.is_cached('m', {'k': Key('stored')})", "o.cached_values"),
    "a load waits for a shared hold": ("o.m(Key('stored'))", "o.load_cache({'s': 7})"),
}


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
@pytest.mark.parametrize("holder, request_", FORK_IN_WAIT.values(), ids=FORK_IN_WAIT.keys())
def test_a_fork_from_a_handler_inside_a_wait_lets_the_child_go_on(holder, request_):
    code, out, err = run_child(
        HELD_BY_ANOTHER
        + """
import time
class O(CorvaneBase):
    @corvaned()
    def c(self):
        return 1
    @corvaned(serialisable=True)
    def s(self):
        return 0
    @corvaned()
    def m(self, k):
        return "m"

o = O()
o.m(Key("stored"))
o.c()
released = threading.Event()
def other():
    start_other.wait()
    HOLDER
def waits_for_L():
    Key.waits = True
    start_other.set()
    assert entered.wait(10)
parent = os.getpid()
children = []
def handler(*_):
    pid = os.fork()
    if pid:
        children.append(pid)
        L.release()  # the parent's holder may finish now
signal.signal(signal.SIGALRM, handler)
L.acquire()
t = threading.Thread(target=other)
t.start()
waits_for_L()
signal.setitimer(signal.ITIMER_REAL, 0.3)
REQUEST
if os.getpid() != parent:
    # Only this thread is left: the instance is usable.
    assert o.c() in (1, 5) and o.validation_state["c"] == "valid"
    os._exit(0)
t.join(10)
assert not t.is_alive()
deadline = time.monotonic() + 10
while True:
    pid, status = os.waitpid(children[0], os.WNOHANG)
    if pid:
        break
    if time.monotonic() > deadline:
        os.kill(children[0], 9)
        raise SystemExit("the child never got the store")
    time.sleep(0.01)
assert os.waitstatus_to_exitcode(status) == 0
print("ok")
""".replace("HOLDER", holder).replace("REQUEST", request_)
    )
    assert (code, out, err) == (0, "ok\n", "")


def greenlet_or_skip():
    return pytest.importorskip("greenlet", reason="greenlet is not installed for this interpreter")


def test_greenlets_sharing_a_thread_settle_their_own_calls():
    greenlet = greenlet_or_skip().greenlet
    from corvane import CorvaneBase, corvaned

    class O(CorvaneBase):
        def __init__(self):
            self.x_value = 1
            self.switch = True

        @corvaned()
        def x(self):
            return self.x_value

        @corvaned()
        def y(self):
            return "y"

        @corvaned(track_runtime_dependencies=True)
        def a(self):
            v = self.x()
            if self.switch:
                g_b.switch()  # b starts, and switches back from inside its body
                # b's frame is now the thread's innermost one; this call is a's.
                self.y()
                o.update_cached_value("x", 2)
                self.x_value = 2
            return ("a", v)

        @corvaned(track_runtime_dependencies=True)
        def b(self):
            g_a.switch()
            return "b"

    o = O()
    results = {}
    g_a = greenlet(lambda: results.setdefault("a", o.a()))
    g_b = greenlet(lambda: results.setdefault("b", o.b()))
    g_a.switch()  # a runs until its end, b is switched out inside its body
    g_b.switch()  # b ends
    assert results == {"a": ("a", 1), "b": "b"}
    state = o.validation_state
    assert state["a"] != "valid", "a was computed from the x that was replaced meanwhile"
    assert state["b"] == "valid", "b's own result was kept"
    assert o.cached_values["b"] == "b"
    graph = o.dependency_graph
    assert "a" in graph["y"] and "b" not in graph["y"], graph
    o.switch = False
    assert o.a() == ("a", 2)
    o.update_cached_value("y", "new")
    assert o.validation_state["a"] == "invalid" and o.validation_state["b"] == "valid"


def test_a_greenlet_switched_out_inside_a_hold_leaves_the_others_a_consistent_store():
    # A key's __eq__ switches greenlets while its lookup holds the store shared. The other
    # greenlets share the thread: a read goes on, a change is refused at once (it could never
    # wait for a hold of its own thread), another instance is untouched; then the lookup ends.
    greenlet_or_skip()
    code, out, err = run_child(
        """
        import greenlet
        from corvane import CorvaneBase, corvaned

        class Key:
            switch_to = None
            def __hash__(self):
                return 1
            def __eq__(self, other):
                if Key.switch_to is not None:
                    target, Key.switch_to = Key.switch_to, None
                    target.switch()
                return True

        class O(CorvaneBase):
            @corvaned()
            def m(self, k):
                return "m"
            @corvaned()
            def n(self, i):
                return i

        def deeper(n):
            return deeper(n - 1) if n else o.m(Key())

        o, other = O(), O()
        o.m(Key())
        o.n(1)
        main = greenlet.getcurrent()
        seen = []
        for round_ in range(50):
            # Two greenlets, each switched out inside its lookup's hold: the second runs on the
            # very stack memory the first was switched out of.
            # The second one's hold lies deeper in that memory, so the first one's ends while
            # the second one's is the thread's latest.
            first = greenlet.greenlet(lambda: seen.append(o.m(Key())))
            second = greenlet.greenlet(lambda: seen.append(deeper(8)))
            for g in (first, second):
                Key.switch_to = main
                g.switch()  # back here from inside the lookup's __eq__
            assert o.n(1) == 1
            assert o.validation_state[("n", (("i", 1),))] == "valid"
            for change in (lambda: o.n(2), lambda: o.update_cached_value("n", 3, i=1), o.clear_cache):
                try:
                    change()
                except RuntimeError as e:
                    assert str(e) == "Already borrowed", e
                else:
                    raise AssertionError("a change under the thread's own hold went through")
            assert other.n(round_) == round_
            other.clear_cache()
            for g in (first, second):  # the lookups end, the first one first
                g.switch()
                assert g.dead
        assert seen == ["m"] * 100
        o.n(2)
        o.update_cached_value("n", 3, i=1)
        assert o.n(1) == 3
        o.clear_cache()
        print("ok")
        """
    )
    assert (code, out, err) == (0, "ok\n", "")
