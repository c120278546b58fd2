"""Nested cached calls fit in a thread's stack at least as deep as nested lru_cache calls."""

import functools
import os
import sys
import threading

import pytest

from corvane import CorvaneBase, corvaned


class Cached(CorvaneBase):
    @corvaned()
    def depth(self, n):
        return 0 if n == 0 else self.depth(n - 1) + 1


class Lru:
    @functools.lru_cache(maxsize=None)
    def depth(self, n):
        return 0 if n == 0 else self.depth(n - 1) + 1


def deepest(make, stack_size):
    """The deepest recursion that completes on a fresh thread with this stack size."""
    found = []

    def run():
        lo, hi = 1, 100_000
        while lo < hi:
            mid = (lo + hi + 1) // 2
            try:
                make().depth(mid)
                lo = mid
            except RecursionError:
                hi = mid - 1
        found.append(lo)

    old = threading.stack_size(stack_size)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    return found[0]


@pytest.mark.skipif(sys.version_info[:2] != (3, 14), reason="measured against 3.14's own call frames")
@pytest.mark.skipif(hasattr(sys, "gettotalrefcount"), reason="a debug interpreter's frames differ in size")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="sanitizers enlarge the module's frames")
def test_nested_cached_calls_fit_as_deep_as_lru_cache():
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)  # the stack, not the limit, is what gives out
    try:
        ours, theirs = deepest(Cached, 512 * 1024), deepest(Lru, 512 * 1024)
    finally:
        sys.setrecursionlimit(old)
    assert ours >= theirs > 100, (ours, theirs)
