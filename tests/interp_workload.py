"""Classes and jobs that the interpreter tests run in worker interpreters.

A worker interpreter imports this module by name (pickle sends the jobs and the instances by
reference to it), so it lives beside the tests, whose directory the workers put on sys.path.
Every body counts its runs in RUNS, which each interpreter has its own copy of.
"""

import time
from concurrent import interpreters

from corvane import CorvaneBase, corvaned

RUNS = {"rate": 0, "price": 0, "total": 0}


class Ledger(CorvaneBase):
    def __init__(self, base_rate=1):
        self.base_rate = base_rate

    @corvaned()
    def rate(self):
        RUNS["rate"] += 1
        return self.base_rate

    @corvaned(dependencies=["rate"])
    def price(self, qty):
        RUNS["price"] += 1
        return self.rate() * qty

    @corvaned(track_runtime_dependencies=True)
    def total(self):
        RUNS["total"] += 1
        return sum(self.price(q) for q in range(1, 6))


def runs():
    return sum(RUNS.values())


def interpreter_id():
    return interpreters.get_current().id


def wait_for_peers(queue, count, timeout=60.0):
    """Puts a token on `queue` and waits until `count` jobs have: then that many run at once, each
    in an interpreter of its own."""
    queue.put(interpreter_id())
    deadline = time.monotonic() + timeout
    while queue.qsize() < count:
        if time.monotonic() > deadline:
            raise TimeoutError(f"only {queue.qsize()} of {count} jobs started")
        time.sleep(0.001)


def fresh_job(seed, queue, peers):
    """Cached calls, an update and an invalidation on an instance made here; what was seen."""
    wait_for_peers(queue, peers)
    before = runs()
    ledger = Ledger(seed)
    seen = [ledger.total(), ledger.total(), ledger.price(3)]
    first_runs = runs() - before  # total, rate, and price for 1..5 once each
    ledger.update_cached_value("rate", seed * 10)
    seen.append(ledger.validation_state[("price", (("qty", 3),))])
    seen.append(ledger.total())
    ledger.clear_cached_value("price", qty=2)
    seen.append(ledger.validation_state["total"])
    seen.append(ledger.total())
    return interpreter_id(), seen, first_runs, dict(RUNS)


def warm_job(ledger, new_rate):
    """Takes a warm instance: its values are served without a body; then an update."""
    before = runs()
    served = [ledger.total(), ledger.price(4), ledger.rate()]
    bodies_on_arrival = runs() - before
    ledger.update_cached_value("rate", new_rate)
    recomputed = ledger.total()
    return interpreter_id(), served, bodies_on_arrival, recomputed, ledger
