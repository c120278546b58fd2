"""Every argument of the wrong type, for every callable of the module."""

import functools

import pytest

from corvane import CorvaneBase, automagically_corvaned, corvaned
from support import FROZENDICT, needs_numpy

UNCHECKED = object()


class Holder:
    class Inner:
        pass


class Text(str):
    pass


class Named:
    def __init__(self, name):
        self.__name__ = name

    def __call__(self, this):
        return 0


class Target(CorvaneBase):
    def __init__(self):
        self.runs = 0

    @corvaned(serialisable=True)
    def s(self):
        self.runs += 1
        return 1


def not_instance(type_name, expected):
    return f"'{type_name}' object is not an instance of '{expected}'"


def none_not_instance(expected):
    return f"'None' is not an instance of '{expected}'"


def noted(param):
    return [f"while processing '{param}'"]


def utf8_error(text):
    """The message of the interpreter's own UTF-8 conversion refusing `text`."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as e:
        return str(e)
    raise AssertionError(f"{text!r} encodes")


DEP_VALUE = "Dependency must be a tuple (str, dict) or a str"
PARTIAL_NO_NAME = "'functools.partial' object has no attribute '__name__'"


def f(self):
    return 0


# (id, call, exception type, exact message or UNCHECKED, exact notes or UNCHECKED); [] means no note.
CASES = [
    # bool options of both decorator classes
    ("use_cache_int", lambda o: corvaned(use_cache=1), TypeError, not_instance("int", "bool"), noted("use_cache")),
    ("use_cache_none", lambda o: corvaned(use_cache=None), TypeError, none_not_instance("bool"), noted("use_cache")),
    ("use_cache_numpy_int", lambda o: corvaned(use_cache=needs_numpy().int64(1)), TypeError,
     not_instance("int64", "bool"), noted("use_cache")),
    ("track_str", lambda o: corvaned(track_runtime_dependencies="yes"), TypeError, not_instance("str", "bool"),
     noted("track_runtime_dependencies")),
    ("serialisable_qualname", lambda o: corvaned(serialisable=Holder.Inner()), TypeError,
     not_instance("Holder.Inner", "bool"), noted("serialisable")),
    ("auto_use_cache_zero", lambda o: automagically_corvaned(use_cache=0), TypeError, not_instance("int", "bool"),
     noted("use_cache")),
    ("auto_track_none", lambda o: automagically_corvaned(track_runtime_dependencies=None), TypeError,
     none_not_instance("bool"), noted("track_runtime_dependencies")),
    ("auto_serialisable_float", lambda o: automagically_corvaned(serialisable=1.0), TypeError,
     not_instance("float", "bool"), noted("serialisable")),
    # dependencies: no note
    ("deps_tuple", lambda o: corvaned(dependencies=("a",)), TypeError, not_instance("tuple", "list"), []),
    ("deps_str", lambda o: corvaned(dependencies="a"), TypeError, not_instance("str", "list"), []),
    ("deps_dict", lambda o: automagically_corvaned(dependencies={"a": {}}), TypeError,
     not_instance("dict", "list"), []),
    ("deps_int_item", lambda o: corvaned(dependencies=[1]), ValueError, DEP_VALUE, []),
    ("deps_bytes_item", lambda o: corvaned(dependencies=["a", b"b"]), ValueError, DEP_VALUE, []),
    ("deps_triple", lambda o: corvaned(dependencies=[("a", {}, 1)]), ValueError, DEP_VALUE, []),
    ("deps_single", lambda o: automagically_corvaned(dependencies=[("a",)]), ValueError, DEP_VALUE, []),
    ("deps_empty_tuple", lambda o: corvaned(dependencies=[()]), ValueError, DEP_VALUE, []),
    ("deps_list_pair", lambda o: corvaned(dependencies=[["a", {}]]), ValueError, DEP_VALUE, []),
    ("deps_pair_name", lambda o: corvaned(dependencies=[(1, {})]), TypeError, not_instance("int", "str"), []),
    ("deps_pair_list", lambda o: corvaned(dependencies=[("a", [])]), TypeError, not_instance("list", "dict"), []),
    ("deps_pair_kwargs_tuple", lambda o: automagically_corvaned(dependencies=[("a", (("x", 1),))]), TypeError,
     not_instance("tuple", "dict"), []),
    # names that UTF-8 cannot encode: the interpreter's encoding error where the name is converted
    ("deps_surrogate", lambda o: corvaned(dependencies=["a", "\ud800"]), UnicodeEncodeError,
     utf8_error("\ud800"), []),
    ("deps_pair_surrogate", lambda o: automagically_corvaned(dependencies=[("x\udfff", {})]), UnicodeEncodeError,
     utf8_error("x\udfff"), []),
    ("deps_subclass_surrogate", lambda o: corvaned(dependencies=[Text("\udc80")]), UnicodeEncodeError,
     utf8_error("\udc80"), []),
    # __call__(func)
    ("func_without_name", lambda o: corvaned()(functools.partial(f)), AttributeError, PARTIAL_NO_NAME,
     UNCHECKED),
    ("auto_func_without_name", lambda o: automagically_corvaned()(functools.partial(f)), AttributeError,
     PARTIAL_NO_NAME, UNCHECKED),
    ("func_int_name", lambda o: corvaned()(Named(5)), TypeError, not_instance("int", "str"), UNCHECKED),
    ("auto_func_bytes_name", lambda o: automagically_corvaned()(Named(b"n")), TypeError,
     not_instance("bytes", "str"), UNCHECKED),
    ("func_surrogate_name", lambda o: corvaned()(Named("\ud800x")), UnicodeEncodeError, utf8_error("\ud800x"), []),
    # converted before the source is read for dependencies
    ("auto_func_surrogate_name", lambda o: automagically_corvaned()(Named(Text("\udc80"))), UnicodeEncodeError,
     utf8_error("\udc80"), []),
    # method_name of the access methods
    ("get_int", lambda o: o.get_cached_value(5), TypeError, not_instance("int", "str"), noted("method_name")),
    ("get_none", lambda o: o.get_cached_value(None), TypeError, none_not_instance("str"), noted("method_name")),
    ("is_cached_bytes", lambda o: o.is_cached(b"s", None), TypeError, not_instance("bytes", "str"),
     noted("method_name")),
    ("is_cached_name_first", lambda o: o.is_cached(1, []), TypeError, not_instance("int", "str"),
     noted("method_name")),
    ("update_float", lambda o: o.update_cached_value(1.5, 0), TypeError, not_instance("float", "str"),
     noted("method_name")),
    ("clear_tuple", lambda o: o.clear_cached_value(("s",)), TypeError, not_instance("tuple", "str"),
     noted("method_name")),
    ("get_surrogate", lambda o: o.get_cached_value("\ud800"), UnicodeEncodeError, utf8_error("\ud800"), []),
    ("is_cached_surrogate", lambda o: o.is_cached("s\udc80", None), UnicodeEncodeError, utf8_error("s\udc80"),
     []),
    ("is_cached_surrogate_first", lambda o: o.is_cached("\ud800", 5), UnicodeEncodeError, utf8_error("\ud800"),
     []),
    ("update_surrogate", lambda o: o.update_cached_value("\udfff", 0, x=1), UnicodeEncodeError,
     utf8_error("\udfff"), []),
    ("clear_subclass_surrogate", lambda o: o.clear_cached_value(Text("\ud800")), UnicodeEncodeError,
     utf8_error("\ud800"), []),
    # keyword names given to the access methods
    ("get_kw_surrogate", lambda o: o.get_cached_value("s", **{"\udc80": 1}), UnicodeEncodeError,
     utf8_error("\udc80"), []),
    ("is_cached_kw_surrogate", lambda o: o.is_cached("s", {"x": 1, "\ud800": 2}), UnicodeEncodeError,
     utf8_error("\ud800"), []),
    ("update_kw_surrogate", lambda o: o.update_cached_value("s", 0, **{"\udfff": 1}), UnicodeEncodeError,
     utf8_error("\udfff"), []),
    ("clear_kw_surrogate", lambda o: o.clear_cached_value("s", **{"\ud800": 1}), UnicodeEncodeError,
     utf8_error("\ud800"), []),
    # kwargs of is_cached
    ("is_cached_list", lambda o: o.is_cached("s", []), TypeError, not_instance("list", "dict"), noted("kwargs")),
    ("is_cached_int", lambda o: o.is_cached("s", 0), TypeError, not_instance("int", "dict"), noted("kwargs")),
    ("is_cached_unknown_list", lambda o: o.is_cached("never", [("x", 1)]), TypeError,
     not_instance("list", "dict"), noted("kwargs")),
    # order of dump_cache
    ("dump_str", lambda o: o.dump_cache("s"), TypeError, UNCHECKED, noted("order")),
    ("dump_str_subclass", lambda o: o.dump_cache(Text("s")), TypeError, UNCHECKED, noted("order")),
    ("dump_int", lambda o: o.dump_cache(5), TypeError, not_instance("int", "Sequence"), noted("order")),
    ("dump_dict", lambda o: o.dump_cache({"s": 1}), TypeError, not_instance("dict", "Sequence"), noted("order")),
    ("dump_set", lambda o: o.dump_cache({"s"}), TypeError, not_instance("set", "Sequence"), noted("order")),
    ("dump_generator", lambda o: o.dump_cache(n for n in ["s"]), TypeError,
     not_instance("generator", "Sequence"), noted("order")),
    ("dump_int_element", lambda o: o.dump_cache(["s", 1]), TypeError, not_instance("int", "str"), noted("order")),
    ("dump_bytes", lambda o: o.dump_cache(b"s"), TypeError, not_instance("int", "str"), noted("order")),
    ("dump_surrogate", lambda o: o.dump_cache(["s", "\ud800"]), UnicodeEncodeError, utf8_error("\ud800"),
     noted("order")),
    ("dump_subclass_surrogate", lambda o: o.dump_cache([Text("\udc80")]), UnicodeEncodeError,
     utf8_error("\udc80"), noted("order")),
    # data and order of load_cache
    ("load_list", lambda o: o.load_cache([]), TypeError, not_instance("list", "dict"), noted("data")),
    ("load_none", lambda o: o.load_cache(None), TypeError, none_not_instance("dict"), noted("data")),
    ("load_pairs", lambda o: o.load_cache((("s", 2),)), TypeError, not_instance("tuple", "dict"), noted("data")),
    ("load_data_first", lambda o: o.load_cache([], 3), TypeError, not_instance("list", "dict"), noted("data")),
    ("load_order_str", lambda o: o.load_cache({"s": 2}, "s"), TypeError, UNCHECKED, noted("order")),
    ("load_order_int", lambda o: o.load_cache({"s": 2}, 3), TypeError, not_instance("int", "Sequence"),
     noted("order")),
    ("load_order_element", lambda o: o.load_cache({"s": 2}, ["s", 2.0]), TypeError,
     not_instance("float", "str"), noted("order")),
    ("load_order_before_keys", lambda o: o.load_cache({1: 2}, {"s"}), TypeError, not_instance("set", "Sequence"),
     noted("order")),
    ("load_int_key", lambda o: o.load_cache({"s": 2, 1: 2}), TypeError, not_instance("int", "str"), UNCHECKED),
    ("load_int_key_ordered", lambda o: o.load_cache({"s": 2, 1: 2}, ["s"]), TypeError, not_instance("int", "str"),
     UNCHECKED),
    ("load_order_surrogate", lambda o: o.load_cache({"s": 2}, ["s", "\ud800"]), UnicodeEncodeError,
     utf8_error("\ud800"), noted("order")),
    ("load_surrogate_key", lambda o: o.load_cache({"s": 2, "\udc80": 2}), UnicodeEncodeError,
     utf8_error("\udc80"), []),
    # the keys are converted before the names of the order are loaded
    ("load_surrogate_key_ordered", lambda o: o.load_cache({"s": 2, Text("\ud800"): 2}, ["s"]),
     UnicodeEncodeError, utf8_error("\ud800"), []),
]

if FROZENDICT is not None:
    # Wherever a dict is asked for, 3.15's frozendict is refused like any other mapping that is
    # no dict, although it compares equal to one.
    CASES += [
        ("is_cached_frozendict", lambda o: o.is_cached("s", FROZENDICT()), TypeError,
         not_instance("frozendict", "dict"), noted("kwargs")),
        ("deps_pair_frozendict", lambda o: corvaned(dependencies=[("a", FROZENDICT(x=1))]), TypeError,
         not_instance("frozendict", "dict"), []),
        ("load_frozendict", lambda o: o.load_cache(FROZENDICT(s=2)), TypeError, not_instance("frozendict", "dict"),
         noted("data")),
    ]


@pytest.mark.parametrize(("call", "exc_type", "message", "notes"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_wrong_argument(call, exc_type, message, notes):
    obj = Target()
    assert obj.s() == 1
    with pytest.raises(exc_type) as info:
        call(obj)
    assert type(info.value) is exc_type
    if message is not UNCHECKED:
        assert str(info.value) == message
    if notes is not UNCHECKED:
        assert getattr(info.value, "__notes__", []) == notes
    # Nothing was called, stored or changed.
    assert obj.runs == 1
    assert obj.cached_values == {"s": 1}
    assert obj.validation_state == {"s": "valid"}
    assert obj.dependency_graph == {"s": set()}
    # The store was given back: an exclusive request succeeds at once.
    assert obj.is_cached("s", None)


def renamed(name):
    def apply(func):
        func.__name__ = name
        return func

    return apply


@pytest.mark.parametrize("variant", [corvaned, automagically_corvaned])
def test_a_function_name_utf8_cannot_encode_fails_its_class_and_leaves_the_options_as_they_were(variant):
    options = variant(dependencies=["base"])
    with pytest.raises(UnicodeEncodeError) as info:
        class Broken(CorvaneBase):
            @options
            @renamed("m\ud800")
            def m(self):
                return self.base()

    assert type(info.value) is UnicodeEncodeError
    assert str(info.value) == utf8_error("m\ud800")

    class Fine(CorvaneBase):
        @corvaned()
        def base(self):
            return 2

        @options
        def m(self):
            return self.base()

    fine = Fine()
    assert fine.m() == 2
    assert fine.dependency_graph == {"base": {"m"}, "m": set()}
    assert fine.validation_state == {"base": "valid", "m": "valid"}


def test_a_python_class_named_like_numpys_bool_is_not_a_bool():
    class Fake:
        def __bool__(self):
            return False

    Fake.__name__ = "numpy.bool"
    with pytest.raises(TypeError) as exc:
        corvaned(use_cache=Fake())
    assert str(exc.value) == f"'{Fake.__qualname__}' object is not an instance of 'bool'"
    assert exc.value.__notes__ == ["while processing 'use_cache'"]
