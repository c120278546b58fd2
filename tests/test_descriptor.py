"""A decorated method in a class namespace behaves as a data descriptor."""

import gc
import types

import pytest

from corvane import CorvaneBase, corvaned


class Counter(CorvaneBase):
    def __init__(self):
        self.runs = 0

    @corvaned()
    def m(self):
        self.runs += 1
        return self.runs


@pytest.fixture
def obj():
    return Counter()


def test_class_access_gives_the_decorator_itself():
    dec = Counter.__dict__["m"]
    assert Counter.m is dec
    assert dec.__get__(None, Counter) is dec


def test_instance_access_gives_a_bound_method(obj):
    dec = Counter.__dict__["m"]
    bound = obj.m
    assert type(bound) is types.MethodType
    assert bound.__func__ is dec
    assert bound.__self__ is obj
    again = obj.m
    assert again is not bound
    assert again == bound
    explicit = dec.__get__(obj, Counter)
    assert explicit.__func__ is dec and explicit.__self__ is obj
    assert bound() == 1 and again() == 1 and Counter.m(obj) == 1
    assert obj.runs == 1


def test_binding_to_a_foreign_object_fails_only_when_called():
    other = object()
    bound = Counter.__dict__["m"].__get__(other)
    assert bound.__self__ is other
    with pytest.raises(TypeError) as info:
        bound()
    assert str(info.value) == "The decorated method's class must inherit from CorvaneBase"


def test_assignment_and_deletion_through_an_instance_are_refused(obj):
    assert obj.m() == 1
    with pytest.raises(TypeError) as info:
        obj.m = 5
    assert str(info.value) == "Cannot assign to decorated method"
    with pytest.raises(NotImplementedError) as info:
        del obj.m
    assert str(info.value) == "can't delete descriptor"
    dec = Counter.__dict__["m"]
    with pytest.raises(TypeError, match="^Cannot assign to decorated method$"):
        dec.__set__(obj, 5)
    with pytest.raises(NotImplementedError, match="^can't delete descriptor$"):
        dec.__delete__(obj)
    assert "m" not in obj.__dict__
    assert Counter.__dict__["m"] is dec
    assert obj.m() == 1 and obj.runs == 1
    assert obj.validation_state == {"m": "valid"}


def test_instance_dict_entry_does_not_hide_the_method(obj):
    obj.__dict__["m"] = "shadow"
    assert type(obj.m) is types.MethodType
    assert obj.m() == 1


def test_class_level_assignment_and_deletion_bypass_the_descriptor():
    class C(CorvaneBase):
        @corvaned()
        def m(self):
            return 1

    obj = C()
    C.m = 5
    assert obj.m == 5 and C.m == 5
    del C.m
    assert not hasattr(C, "m")
    with pytest.raises(AttributeError):
        obj.m


def test_bound_method_has_the_functions_name(obj):
    # What a bound method's pickling (getattr(obj, name)) and repr read through it.
    assert obj.m.__name__ == Counter.m.__name__ == "m"
    assert obj.m.__qualname__ == "Counter.m"
    assert obj.m.__reduce__() == (getattr, (obj, "m"))
    assert repr(obj.m).startswith("<bound method Counter.m of ")


def _area_again(self, width, height=2):
    return -1


@pytest.mark.parametrize("drop", ["delete", "reassign"])
def test_stored_keys_outlive_the_decorators_that_made_them(drop):
    # The keys' shapes come from the decorators (the first reading of the function, the one after
    # its code changed, the declared dependency's key): the store must still read them once the
    # decorators are gone from the class and collected.
    class C(CorvaneBase):
        @corvaned()
        def base(self):
            return 5

        @corvaned(dependencies=["base"])
        def area(self, width, height=2):
            return self.base() * width * height

    obj = C()
    assert obj.area(3) == 30
    C.__dict__["area"].__wrapped__.__code__ = _area_again.__code__
    assert obj.area(4) == -1
    if drop == "delete":
        del C.area, C.base
    else:
        C.area = C.base = None
    gc.collect()
    key = lambda w: ("area", (("height", 2), ("width", w)))  # noqa: E731
    assert obj.cached_values == {"base": 5, key(3): 30, key(4): -1}
    assert obj.dependency_graph == {"base": {key(3), key(4)}, key(3): set(), key(4): set()}
    obj.clear_cache()
    # Cleared, nothing refers to them any more: they are forgotten, their shapes let go.
    assert obj.validation_state == {}
