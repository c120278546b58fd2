"""What Python sees of the module: exported names, type flags, signatures,
docstrings, argument binding and the accepted argument types."""

import gc
import inspect
import pickle
import sys
import sysconfig
import tomllib
import weakref
from pathlib import Path

import pytest

import corvane
from corvane import CorvaneBase, automagically_corvaned, corvaned
from support import needs_numpy

Py_TPFLAGS_DISALLOW_INSTANTIATION = 1 << 7
Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14


class Shape(CorvaneBase):
    def __init__(self):
        self.runs = 0

    @corvaned()
    def m(self):
        self.runs += 1
        return self.runs

    @corvaned()
    def f(self, x):
        return x + 2


def decorator_type():
    return type(Shape.__dict__["m"])


def plain(self):
    return 1


# ---- exports ----------------------------------------------------------------------------


def test_exports_are_the_three_classes_in_order():
    assert corvane.__all__ == ["CorvaneBase", "corvaned", "automagically_corvaned"]
    assert type(corvane.__all__) is list
    own = {name for name in vars(corvane) if not name.startswith("__")}
    # Besides the exports: the decorated method's type, what rebuilds a decorator whose
    # dependencies were found in the source (see test_pickle_methods), and the type that names
    # an instance's store within a pickle, for pickle to find.
    assert own == {"CorvaneBase", "corvaned", "automagically_corvaned", "CorvaneDecorator", "_as_discovered",
                   "_StoreIdentity"}
    assert corvane.CorvaneBase is CorvaneBase
    assert corvane.CorvaneDecorator is decorator_type()
    assert corvane.__doc__ == ""


def test_version_is_the_projects():
    # pyproject.toml holds the version; the build hands it to the module.
    with open(Path(__file__).resolve().parent.parent / "pyproject.toml", "rb") as f:
        project_version = tomllib.load(f)["project"]["version"]
    assert type(corvane.__version__) is str
    assert corvane.__version__ == project_version
    assert "__version__" not in corvane.__all__


def test_decorated_method_is_a_corvane_decorator():
    cls = decorator_type()
    assert cls.__name__ == "CorvaneDecorator"
    assert type(Shape.__dict__["f"]) is cls


@pytest.mark.parametrize("name", ["CorvaneBase", "corvaned", "automagically_corvaned", "CorvaneDecorator"])
def test_types_live_in_the_module(name):
    # Where pickle looks a class up: the module its __module__ names, by its __qualname__.
    cls = getattr(corvane, name)
    assert cls.__module__ == "corvane"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    assert pickle.loads(pickle.dumps(cls)) is cls


# ---- type flags --------------------------------------------------------------------------


def test_only_corvane_base_can_be_subclassed():
    class Sub(CorvaneBase):
        pass

    assert isinstance(Sub(), CorvaneBase)
    for cls in (corvaned, automagically_corvaned, decorator_type()):
        with pytest.raises(TypeError, match="is not an acceptable base type"):
            type("Sub", (cls,), {})


def test_corvane_decorator_cannot_be_instantiated():
    cls = decorator_type()
    for args in ((), (plain,)):
        with pytest.raises(TypeError, match="cannot create"):
            cls(*args)


FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def test_type_flags():
    # Every type takes part in cyclic garbage collection: the base (its store may refer back to
    # the instance), the decorator (its function and dict may lead back to its class), and the
    # options objects, whose type leads to the module and its caches, and from there to the
    # decorated functions' globals, which may hold the options object.
    for cls in (CorvaneBase, decorator_type(), corvaned, automagically_corvaned):
        assert cls.__flags__ & Py_TPFLAGS_HAVE_GC, cls
    assert CorvaneBase.__flags__ & Py_TPFLAGS_BASETYPE
    assert not corvaned.__flags__ & Py_TPFLAGS_BASETYPE
    assert not automagically_corvaned.__flags__ & Py_TPFLAGS_BASETYPE
    assert decorator_type().__flags__ & Py_TPFLAGS_DISALLOW_INSTANTIATION
    assert not corvaned.__flags__ & Py_TPFLAGS_DISALLOW_INSTANTIATION


@pytest.mark.parametrize("obj", [CorvaneBase(), corvaned(), automagically_corvaned()], ids=lambda o: type(o).__name__)
def test_instances_have_no_dict_no_weakrefs_and_no_new_attributes(obj):
    with pytest.raises(AttributeError):
        obj.__dict__
    with pytest.raises(TypeError):
        weakref.ref(obj)
    with pytest.raises(AttributeError):
        obj.extra = 1
    assert not hasattr(obj, "extra")
    assert gc.is_tracked(obj)


def test_a_decorator_has_a_dict_of_its_own_and_no_weakrefs():
    # Its dict holds what functools.update_wrapper would copy (test_pickle_methods); attributes
    # may be set on it as on a function. With the GIL off it is immortal, and so untracked.
    dec = corvaned()(plain)
    assert dec.__dict__ is dec.__dict__ and type(dec.__dict__) is dict
    dec.extra = 1
    assert dec.__dict__["extra"] == 1
    with pytest.raises(AttributeError):
        dec.__dict__ = {}
    with pytest.raises(TypeError):
        weakref.ref(dec)
    assert gc.is_tracked(dec) is not FREE_THREADED
    assert sys._is_immortal(dec) is FREE_THREADED


def test_python_subclass_of_corvane_base_gets_dict_and_weakrefs():
    obj = Shape()
    obj.extra = 1
    assert obj.__dict__ == {"runs": 0, "extra": 1}
    assert weakref.ref(obj)() is obj


def test_class_contents():
    assert {n for n in vars(CorvaneBase) if not n.startswith("__")} == {
        "get_cached_value", "is_cached", "update_cached_value", "clear_cache",
        "clear_cached_value", "cached_values", "dependency_graph", "validation_state",
        "external_dependencies", "external_dependents", "dump_cache", "load_cache",
    }
    assert "__init__" not in vars(CorvaneBase)
    for cls in (corvaned, automagically_corvaned, decorator_type()):
        assert {n for n in vars(cls) if not n.startswith("__")} == set(), cls
    assert "__new__" not in vars(decorator_type())


def test_corvane_base_new_ignores_its_arguments():
    obj = CorvaneBase(1, 2, x=3)
    assert obj.cached_values == {}


def abstract_pair(*names):
    """A plain ABC and a CorvaneBase one, each with `names` abstract, and an implementation of
    the latter whose methods are cached."""
    import abc

    def abstract():
        return {n: abc.abstractmethod(lambda self: None) for n in names}

    def implementation(name):
        def method(self):
            return name

        method.__name__ = name
        return corvaned()(method)

    plain = abc.ABCMeta("Shape", (abc.ABC,), abstract())
    cached = abc.ABCMeta("Shape", (CorvaneBase, abc.ABC), abstract())
    done = type("Done", (cached,), {n: implementation(n) for n in names})
    return plain, cached, done


@pytest.mark.parametrize("names", [("area",), ("width", "area", "height")], ids=["one", "several"])
def test_an_abstract_class_is_refused_as_object_refuses_it(names):
    plain, cached, done = abstract_pair(*names)
    with pytest.raises(TypeError) as expected:
        plain()
    with pytest.raises(TypeError) as got:
        cached(1, x=2)
    assert str(got.value) == str(expected.value)
    assert str(got.value).startswith("Can't instantiate abstract class Shape without an implementation")
    obj = done()
    assert [getattr(obj, n)() for n in names] == list(names)
    assert obj.validation_state == dict.fromkeys(names, "valid")


# ---- signatures and docstrings -------------------------------------------------------------

TYPE_SIGNATURES = [
    (CorvaneBase, "(*_args, **_kwargs)"),
    (corvaned, "(use_cache=True, dependencies=None, track_runtime_dependencies=False, serialisable=False, travels=True)"),
    (automagically_corvaned,
     "(use_cache=True, dependencies=None, track_runtime_dependencies=True, serialisable=False, travels=True)"),
]


@pytest.mark.parametrize(("cls", "text"), TYPE_SIGNATURES, ids=lambda v: getattr(v, "__name__", ""))
def test_type_signatures(cls, text):
    assert cls.__text_signature__ == text
    assert str(inspect.signature(cls)) == text
    # Only the signature is stored, so no docstring text remains.
    assert cls.__doc__ == ""


def test_corvane_decorator_has_no_signature_or_doc():
    cls = decorator_type()
    assert cls.__text_signature__ is None
    assert cls.__doc__ == ""


METHOD_SIGNATURES = [
    ("get_cached_value", "($self, method_name, **kwargs)", "(method_name, **kwargs)"),
    ("is_cached", "($self, method_name, kwargs)", "(method_name, kwargs)"),
    ("update_cached_value", "($self, method_name, value, **kwargs)", "(method_name, value, **kwargs)"),
    ("clear_cache", "($self)", "()"),
    ("clear_cached_value", "($self, method_name, **kwargs)", "(method_name, **kwargs)"),
    ("dump_cache", "($self, order=None)", "(order=None)"),
    ("load_cache", "($self, data, order=None)", "(data, order=None)"),
]


@pytest.mark.parametrize(("name", "text", "bound"), METHOD_SIGNATURES, ids=[r[0] for r in METHOD_SIGNATURES])
def test_method_signatures(name, text, bound):
    method = getattr(CorvaneBase, name)
    assert method.__text_signature__ == text
    assert method.__doc__ is None
    sig = inspect.signature(method)
    first = next(iter(sig.parameters.values()))
    assert first.name == "self" and first.kind is inspect.Parameter.POSITIONAL_ONLY
    assert str(inspect.signature(getattr(Shape(), name))) == bound
    assert getattr(Shape(), name).__doc__ is None


@pytest.mark.parametrize("name", ["cached_values", "dependency_graph", "validation_state"])
def test_properties_are_read_only(name):
    assert getattr(CorvaneBase, name).__doc__ is None
    for obj in (CorvaneBase(), Shape()):
        with pytest.raises(AttributeError):
            setattr(obj, name, {})
        with pytest.raises(AttributeError):
            delattr(obj, name)
        assert getattr(obj, name) == {}


# ---- argument binding ----------------------------------------------------------------------

BINDING_ERRORS = [
    (lambda o: corvaned()(), "corvaned.__call__() missing 1 required positional argument: 'func'"),
    (lambda o: automagically_corvaned()(),
     "automagically_corvaned.__call__() missing 1 required positional argument: 'func'"),
    (lambda o: corvaned()(plain, func=plain), "corvaned.__call__() got multiple values for argument 'func'"),
    (lambda o: automagically_corvaned()(fn=plain),
     "automagically_corvaned.__call__() got an unexpected keyword argument 'fn'"),
    (lambda o: corvaned()(plain, plain), "corvaned.__call__() takes 2 positional arguments but 3 were given"),
    (lambda o: corvaned(bogus=True), "corvaned.__new__() got an unexpected keyword argument 'bogus'"),
    (lambda o: automagically_corvaned(True, use_cache=True),
     "automagically_corvaned.__new__() got multiple values for argument 'use_cache'"),
    (lambda o: corvaned(True, None, False, False, True, False),
     "corvaned.__new__() takes from 1 to 6 positional arguments but 7 were given"),
    # Binding comes before conversion.
    (lambda o: corvaned(use_cache=1, bogus=1), "corvaned.__new__() got an unexpected keyword argument 'bogus'"),
    (lambda o: o.get_cached_value(),
     "CorvaneBase.get_cached_value() missing 1 required positional argument: 'method_name'"),
    (lambda o: o.get_cached_value("m", method_name="m"),
     "CorvaneBase.get_cached_value() got multiple values for argument 'method_name'"),
    (lambda o: o.get_cached_value("never", 1),
     "CorvaneBase.get_cached_value() takes 2 positional arguments but 3 were given"),
    (lambda o: o.is_cached(),
     "CorvaneBase.is_cached() missing 2 required positional arguments: 'method_name' and 'kwargs'"),
    (lambda o: o.is_cached(5), "CorvaneBase.is_cached() missing 1 required positional argument: 'kwargs'"),
    (lambda o: o.is_cached(kwargs=None),
     "CorvaneBase.is_cached() missing 1 required positional argument: 'method_name'"),
    (lambda o: o.is_cached("m", None, x=1), "CorvaneBase.is_cached() got an unexpected keyword argument 'x'"),
    (lambda o: o.update_cached_value(),
     "CorvaneBase.update_cached_value() missing 2 required positional arguments: 'method_name' and 'value'"),
    (lambda o: o.update_cached_value("m"),
     "CorvaneBase.update_cached_value() missing 1 required positional argument: 'value'"),
    (lambda o: o.update_cached_value("m", 1, value=2),
     "CorvaneBase.update_cached_value() got multiple values for argument 'value'"),
    (lambda o: o.clear_cached_value(x=1),
     "CorvaneBase.clear_cached_value() missing 1 required positional argument: 'method_name'"),
    (lambda o: o.dump_cache(bogus=1), "CorvaneBase.dump_cache() got an unexpected keyword argument 'bogus'"),
    (lambda o: o.dump_cache(None, None),
     "CorvaneBase.dump_cache() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda o: o.load_cache(), "CorvaneBase.load_cache() missing 1 required positional argument: 'data'"),
    (lambda o: o.load_cache(order=None),
     "CorvaneBase.load_cache() missing 1 required positional argument: 'data'"),
    (lambda o: o.load_cache({}, data={}), "CorvaneBase.load_cache() got multiple values for argument 'data'"),
    (lambda o: o.load_cache({}, None, None),
     "CorvaneBase.load_cache() takes from 2 to 3 positional arguments but 4 were given"),
]


@pytest.mark.parametrize(("call", "message"), BINDING_ERRORS, ids=[m for _, m in BINDING_ERRORS])
def test_binding_errors(call, message):
    obj = Shape()
    with pytest.raises(TypeError) as info:
        call(obj)
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)
    assert obj.validation_state == {} and obj.runs == 0


def test_every_parameter_can_be_given_by_keyword():
    opts = corvaned(use_cache=True, dependencies=None, track_runtime_dependencies=False, serialisable=False,
                    travels=True)
    assert type(opts(func=plain)) is decorator_type()
    automagically_corvaned(use_cache=True, dependencies=[], track_runtime_dependencies=True,
                           serialisable=False)(func=plain)
    obj = Shape()
    assert obj.f(1) == 3
    assert obj.get_cached_value(method_name="f", x=1) == 3
    assert obj.is_cached(method_name="f", kwargs={"x": 1}) is True
    assert obj.update_cached_value(method_name="f", value=10, x=1) is None
    assert obj.f(x=1) == 10
    assert obj.clear_cached_value(method_name="f", x=1) is None
    assert obj.dump_cache(order=None) == {}
    assert obj.load_cache(data={}, order=None) is None


# ---- accepted argument types ---------------------------------------------------------------


@pytest.mark.parametrize("name", ["True_", "False_"])
def test_numpy_bool_use_cache(name):
    flag = getattr(needs_numpy(), name)

    class C(CorvaneBase):
        runs = 0

        @corvaned(use_cache=flag)
        def m(self):
            C.runs += 1
            return C.runs

    obj = C()
    obj.m()
    obj.m()
    assert C.runs == (1 if flag else 2)
    assert obj.validation_state == {"m": "valid" if flag else "permanently invalid"}


@pytest.mark.parametrize("name", ["True_", "False_"])
def test_numpy_bool_track_and_serialisable(name):
    flag = getattr(needs_numpy(), name)

    class C(CorvaneBase):
        @corvaned()
        def b(self):
            return 1

        @corvaned(track_runtime_dependencies=flag, serialisable=flag)
        def a(self):
            return self.b()

    obj = C()
    obj.a()
    assert obj.dependency_graph["b"] == ({"a"} if flag else set())
    assert obj.dump_cache() == ({"a": 1} if flag else {})


class Text(str):
    pass


def test_str_subclasses_are_accepted_for_text():
    obj = Shape()
    obj.m()
    assert obj.get_cached_value(Text("m")) == 1
    assert obj.is_cached(Text("m"), None) is True
    obj.update_cached_value(Text("m"), 7)
    assert obj.m() == 7
    obj.clear_cached_value(Text("m"))
    assert obj.is_cached("m", {}) is False

    class C(CorvaneBase):
        @corvaned(serialisable=True)
        def s(self):
            return 5

        @corvaned(dependencies=[Text("x"), (Text("y"), {"k": 1})])
        def t(self):
            return 0

    obj = C()
    assert obj.dump_cache(order=[Text("s")]) == {"s": 5}
    obj.load_cache({Text("s"): 6}, order=(Text("s"),))
    assert obj.get_cached_value("s") == 6
    obj.t()
    assert obj.dependency_graph == {"s": set(), "t": set(), "x": {"t"}, ("y", (("k", 1),)): {"t"}}
    assert all(type(k) is str for k in obj.dependency_graph if not isinstance(k, tuple))

    def named(self):
        return 3

    named.__name__ = Text("renamed")

    class D(CorvaneBase):
        m = corvaned()(named)

    obj = D()
    assert obj.m() == 3
    assert obj.validation_state == {"renamed": "valid"}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda a: a.clear_cache(1), "CorvaneBase.clear_cache() takes 1 positional argument but 2 were given"),
        (lambda a: a.clear_cache(x=1), "CorvaneBase.clear_cache() got an unexpected keyword argument 'x'"),
    ],
)
def test_clear_cache_refuses_arguments_in_the_interpreters_wording(call, message):
    with pytest.raises(TypeError) as exc:
        call(CorvaneBase())
    assert str(exc.value) == message


def test_explicit_get_with_missing_or_none_arguments_returns_the_decorator():
    class A(CorvaneBase):
        @corvaned()
        def f(self):
            return 1

    dec = A.__dict__["f"]
    assert dec.__get__(None) is dec
    assert dec.__get__() is dec
    assert dec.__get__(None, A) is dec
    a = A()
    bound = dec.__get__(a)
    assert bound.__func__ is dec and bound.__self__ is a and bound() == 1
