"""A cached call finds its key as `==` on the key tuples says, also where hashes collide.

A hit is looked for first without running anyone's code, so that threads reading one instance can
share it; where that cannot tell, the ordinary comparison decides. Each row crafts two argument
values whose keys hash alike, stores an entry for the first and calls with the second: the call
must do what `stored_key == new_key` does, finding the entry where it says equal, computing a new
one where it says unequal, and raising what it raises. Rows with interpreter flags run in a child
interpreter started with them.
"""

import subprocess
import sys
from pathlib import Path

import pytest

from corvane import CorvaneBase, corvaned

pytestmark = pytest.mark.skipif(sys.hash_info.width != 64, reason="the crafted hashes are 64-bit")

# The interpreter's tuple hash (xxHash's round, as Objects/tupleobject.c takes it), so that a tuple
# can be given an item whose hash makes the whole tuple hash as another value does.
MASK = (1 << 64) - 1
P1, P2, P5 = 11400714785074694791, 14029467366897019727, 2870177450012600261
INT_HASH_MODULUS = (1 << 61) - 1  # an int n with |n| below it (and n != -1) hashes to n


def _rotl(x):
    return ((x << 31) | (x >> 33)) & MASK


def _rotr(x):
    return ((x >> 31) | (x << 33)) & MASK


def _signed(x):
    return x - (1 << 64) if x >> 63 else x


def last_item_hash(prefix, length, target):
    """The hash that the last item of a tuple of `length` items whose others are `prefix` must
    have for the tuple to hash to `target`."""
    acc = P5
    for item in prefix:
        acc = _rotl((acc + (hash(item) & MASK) * P2) & MASK) * P1 & MASK
    last = ((target & MASK) - (length ^ (P5 ^ 3527539))) & MASK
    last = _rotr(last * pow(P1, -1, 1 << 64) & MASK)
    return _signed((last - acc) * pow(P2, -1, 1 << 64) & MASK)


def int_with_hash(h):
    """A new int object that hashes to h, or None when no int does."""
    if h == -1 or abs(h) >= INT_HASH_MODULUS:
        return None
    return int(str(h))


def tuple_ending_in_int(prefix, target):
    """prefix + (n,) for an int n that makes it hash to `target`, or None."""
    n = int_with_hash(last_item_hash(prefix, len(prefix) + 1, target))
    return None if n is None else (*prefix, n)


class Boom:
    """Compares by raising; its hash is chosen."""

    def __init__(self, h):
        self.h = h

    def __hash__(self):
        return self.h

    def __eq__(self, other):
        raise ZeroDivisionError("compared")


def first_that_works(make):
    for seed in range(1, 10_000):
        pair = make(seed)
        if pair is not None:
            return pair
    raise AssertionError("no colliding pair found")


def longer_tuple_whose_items_raise():
    def make(seed):
        stored = (Boom(seed), 1)
        new = tuple_ending_in_int((), hash(stored))
        return None if new is None else (stored, new)

    return first_that_works(make)


def longer_tuple_whose_first_item_differs():
    def make(seed):
        stored = (seed, 1)
        new = tuple_ending_in_int((), hash(stored))
        return None if new is None or new[0] == seed else (stored, new)

    return first_that_works(make)


def shorter_tuple_equal_as_far_as_it_goes():
    def make(seed):
        stored = (seed,)
        new = tuple_ending_in_int((int(str(seed)),), hash(stored))
        return None if new is None else (stored, new)

    return first_that_works(make)


def bytes_and_int():
    def make(seed):
        stored = b"key %d" % seed
        new = int_with_hash(hash(stored))
        return None if new is None else (stored, new)

    return first_that_works(make)


def nested(depth, leaf):
    value = leaf
    for _ in range(depth):
        value = (value,)
    return value


# id: (stored value, new value, interpreter flags)
ROWS = {
    "tuples of different lengths: their items compared first": (longer_tuple_whose_items_raise, ()),
    "tuples of different lengths, first items unequal": (longer_tuple_whose_first_item_differs, ()),
    "tuples of different lengths, equal as far as the shorter goes": (shorter_tuple_equal_as_far_as_it_goes, ()),
    "bytes against int, bytes warnings as errors": (bytes_and_int, ("-bb",)),
    "bytes against int": (bytes_and_int, ()),
    "str against bytes, bytes warnings as errors": (lambda: ("key", b"key"), ("-bb",)),
    "int against float": (lambda: (2, 2.0), ()),
    "int against bool": (lambda: (int("1"), True), ()),
    "large ints": (lambda: (int("9" * 40), int("9" * 40)), ()),
    "equal tuples nested deeper than a quiet look goes": (
        lambda: (nested(8, int("7" * 30)), nested(8, int("7" * 30))),
        (),
    ),
}


class Probe(CorvaneBase):
    def __init__(self):
        self.runs = 0

    @corvaned()
    def m(self, x):
        self.runs += 1
        return ("m", x)


def key(value):
    return ("m", (("x", value),))


def outcome(action):
    try:
        return ("returns", action())
    except Exception as e:
        return ("raises", type(e), str(e))


def check_row(name):
    stored, new = ROWS[name][0]()
    assert hash(key(stored)) == hash(key(new)), "the crafted keys do not collide"
    expected = outcome(lambda: key(stored) == key(new))
    p = Probe()
    first = p.m(stored)
    got = outcome(lambda: p.m(new))
    if expected == ("returns", True):
        assert got == ("returns", first) and got[1] is first
        assert p.runs == 1
    elif expected == ("returns", False):
        assert got == ("returns", ("m", new)) and got[1][1] is new
        assert p.runs == 2
    else:
        assert got == expected
        assert p.runs == 1
    # The access methods compare in full, and agree.
    looked_up = outcome(lambda: p.get_cached_value("m", x=new))
    assert looked_up[0] == expected[0]


@pytest.mark.parametrize("name", ROWS, ids=ROWS)
def test_a_colliding_key_is_found_as_equality_says(name):
    flags = ROWS[name][1]
    if not flags:
        check_row(name)
        return
    here = Path(__file__).resolve().parent
    code = f"import sys; sys.path.insert(0, {str(here)!r}); import test_quiet_comparison as t; t.check_row({name!r})"
    done = subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
