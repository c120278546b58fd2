"""Keys of cached calls compared with what `inspect` binding says, over random signatures."""

import functools
import inspect
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from corvane import CorvaneBase, corvaned

POOL = ["a", "b", "c", "d", "e", "f", "g", "h"]
VALUES = [0, 1, -3, "s", None, (1, 2), 2.5, True]
value = st.sampled_from(VALUES)
default = st.sampled_from(VALUES + [[]])  # a list default makes the calls relying on it unhashable


@st.composite
def signatures(draw):
    """Source text of `def f(self, ...)` with every kind of parameter mixed in."""
    names = iter(draw(st.permutations(POOL)))
    self_positional_only = draw(st.booleans())
    posonly = [next(names) for _ in range(draw(st.integers(0, 2)))]
    poskw = [next(names) for _ in range(draw(st.integers(0, 2)))]
    var = next(names) if draw(st.booleans()) else None
    kwonly = [next(names) for _ in range(draw(st.integers(0, 2)))]
    varkw = next(names) if draw(st.integers(0, 3)) == 0 else None  # never cacheable, so rarer

    positional = posonly + poskw
    n_defaults = draw(st.integers(0, len(positional)))
    defaulted = set(positional[len(positional) - n_defaults :])
    kw_defaulted = {n for n in kwonly if draw(st.booleans())}

    def param(n, has_default):
        return f"{n}={draw(default)!r}" if has_default else n

    parts = ["self"]
    parts += [param(n, n in defaulted) for n in posonly]
    if self_positional_only or posonly:
        parts.append("/")
    parts += [param(n, n in defaulted) for n in poskw]
    if var:
        parts.append("*" + var)
    elif kwonly:
        parts.append("*")
    parts += [param(n, n in kw_defaulted) for n in kwonly]
    if varkw:
        parts.append("**" + varkw)
    source = f"def f({', '.join(parts)}):\n    return object()\n"
    return source, (posonly, poskw, var, kwonly)


# Arbitrary calls: mostly wrong ones (missing, duplicate and unknown arguments).
any_call = st.tuples(
    st.lists(value, max_size=5),
    st.dictionaries(st.sampled_from(POOL + ["self", "zz"]), value, max_size=4),
)


@st.composite
def fitting_call(draw, params):
    """A call that names the parameters the way the signature allows (it may still miss some)."""
    posonly, poskw, var, kwonly = params
    positional = posonly + poskw
    n_pos = draw(st.integers(len(posonly), len(positional)))
    args = [draw(value) for _ in positional[:n_pos]]
    if var and n_pos == len(positional):
        args += draw(st.lists(value, max_size=3))
    kwargs = {n: draw(value) for n in poskw[n_pos - len(posonly) :] + kwonly if draw(st.integers(0, 7))}
    return args, kwargs


def make(source_or_func, variant=None):
    if isinstance(source_or_func, str):
        namespace = {}
        exec(source_or_func, namespace)
        func = namespace["f"]
    else:
        func = source_or_func
    if variant is not None:
        func = VARIANTS[variant](func)
    cls = type("C", (CorvaneBase,), {"f": corvaned()(func)})
    return func, cls()


def with_attribute(f):
    f.tag = 1
    return f


def passed_through(f):
    @functools.wraps(f)
    def wrapper(*args, **kwargs):
        return f(*args, **kwargs)

    return wrapper


def with_explicit_signature(f):
    def wrapper(*args, **kwargs):
        return f(*args, **kwargs)

    wrapper.__name__ = f.__name__
    wrapper.__signature__ = inspect.signature(f)
    return wrapper


def named_partial(f):
    p = functools.partial(f)
    p.__name__ = f.__name__
    return p


def with_more_defaults_than_parameters(f):
    # inspect matches the defaults to the parameters by Python's slicing rules, not as the
    # interpreter fills them in.
    f.__defaults__ = (*(f.__defaults__ or ()), *VALUES[: f.__code__.co_argcount + 1])
    return f


# How the generated function reaches the decorator: every way of binding a call.
VARIANTS = {
    "plain": lambda f: f,
    "with an attribute": with_attribute,
    "functools.wraps": passed_through,
    "functools.wraps twice": lambda f: passed_through(passed_through(f)),
    "functools.cache over it": functools.cache,
    "explicit __signature__": with_explicit_signature,
    "a partial with a name": named_partial,
    "more defaults than parameters": with_more_defaults_than_parameters,
}


def expected_outcome(func, inst, args, kwargs):
    """('key', report key) or ('error', message), by inspect's rules."""
    try:
        bound = inspect.signature(func).bind(inst, *args, **kwargs)
    except TypeError as e:
        return "error", str(e)
    bound.apply_defaults()
    pairs = tuple(sorted(((n, v) for n, v in bound.arguments.items() if n != "self"), key=lambda p: p[0]))
    key = ("f", pairs)
    try:
        hash(key)
    except TypeError as e:
        return "error", str(e)
    return "key", (key if pairs else "f")


def check_call(func, inst, args, kwargs):
    kind, expected = expected_outcome(func, inst, args, kwargs)
    if kind == "error":
        with pytest.raises(TypeError) as info:
            inst.f(*args, **kwargs)
        assert str(info.value) == expected
        assert inst.validation_state == {}
        return
    try:
        func(inst, *args, **kwargs)
    except TypeError as e:
        # inspect can bind calls that the interpreter then refuses (a positional-only parameter
        # with a default, passed by keyword): the key is registered, the body never runs.
        with pytest.raises(TypeError) as info:
            inst.f(*args, **kwargs)
        assert str(info.value) == str(e)
        assert inst.validation_state == {expected: "invalid"}
        return
    result = inst.f(*args, **kwargs)
    states = inst.validation_state
    assert list(states) == [expected]
    assert states[expected] == "valid"
    (stored_key,) = inst.cached_values
    assert stored_key == expected and type(stored_key) is type(expected)
    assert inst.cached_values[expected] is result
    assert inst.f(*args, **kwargs) is result


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_cached_call_binds_like_inspect(data):
    source, params = data.draw(signatures(), label="signature")
    variant = data.draw(st.sampled_from(sorted(VARIANTS)), label="variant")
    call = data.draw(st.one_of(any_call, fitting_call(params)), label="call")
    func, inst = make(source, variant)
    check_call(func, inst, *call)


def test_later_changes_to_the_function_are_seen():
    def f(self, x=1, *, k=2):
        return ("f", x, k)

    def g(self, y, z=3):
        return ("g", y, z)

    func, inst = make(f)
    assert inst.f() == ("f", 1, 2)
    f.__defaults__ = (5,)
    assert inst.f() == ("f", 5, 2)
    f.__kwdefaults__ = {"k": 9}
    assert inst.f() == ("f", 5, 9)
    assert set(inst.validation_state) == {
        ("f", (("k", 2), ("x", 1))),
        ("f", (("k", 2), ("x", 5))),
        ("f", (("k", 9), ("x", 5))),
    }
    f.__code__ = g.__code__
    f.__defaults__ = (4,)
    f.__kwdefaults__ = None
    f.__name__ = "renamed"  # the name was taken when the decorator was applied
    assert inst.f(7) == ("g", 7, 4)
    assert ("f", (("y", 7), ("z", 4))) in inst.validation_state
    with pytest.raises(TypeError) as info:
        inst.f()
    assert str(info.value) == "missing a required argument: 'y'"
    # An explicit signature given later takes over binding.
    f.__signature__ = inspect.Signature([inspect.Parameter("self", inspect.Parameter.POSITIONAL_ONLY)])
    with pytest.raises(TypeError) as info:
        inst.f(7)
    assert str(info.value) == "too many positional arguments"
    del f.__signature__
    assert inst.f(7) == ("g", 7, 4)


def test_explicit_signature_is_used_for_binding():
    def f(self, *args, **kwargs):
        return (args, kwargs)

    f.__signature__ = inspect.Signature(
        [
            inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD),
            inspect.Parameter("x", inspect.Parameter.POSITIONAL_OR_KEYWORD),
            inspect.Parameter("y", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=7),
        ]
    )
    func, inst = make(f)
    # The function itself receives the arguments as passed, not the bound ones.
    assert inst.f(1) == ((1,), {})
    assert list(inst.validation_state) == [("f", (("x", 1), ("y", 7)))]
    assert inst.f(x=1, y=7) == ((1,), {})
    with pytest.raises(TypeError) as info:
        inst.f(1, 2, 3)
    assert str(info.value) == "too many positional arguments"
    for args, kwargs in [((), {}), ((1,), {"zz": 0}), ((), {"y": 1}), ((1, 2), {})]:
        check_call(func, make(func)[1], args, kwargs)


def test_wrapped_function_is_bound_by_its_wrapped_signature():
    def inner(self, x, y=2):
        return x + y

    @functools.wraps(inner)
    def wrapper(*args, **kwargs):
        return inner(*args, **kwargs)

    assert wrapper.__name__ == "inner"
    cls = type("C", (CorvaneBase,), {"f": corvaned()(wrapper)})
    inst = cls()
    assert inst.f(1) == 3
    assert list(inst.validation_state) == [("inner", (("x", 1), ("y", 2)))]
    assert inst.get_cached_value("inner", x=1, y=2) == 3
    with pytest.raises(TypeError) as info:
        inst.f(1, zz=0)
    assert str(info.value) == "got an unexpected keyword argument 'zz'"


def renamed_code(names):
    def f(self, a, b=1):
        return object()

    return types.FunctionType(f.__code__.replace(co_varnames=names), f.__globals__, "f", (1,))


@pytest.mark.parametrize("names", [("self", "a-b", "b"), ("self", "class", "b"), ("self", "a", "a")],
                         ids=["not an identifier", "a keyword", "a name twice"])
def test_a_code_object_whose_names_inspect_would_not_write(names):
    """Parameter names that the direct binding does not take: binding goes by what inspect makes
    of them, its refusal included."""
    g = renamed_code(names)
    try:
        inspect.signature(g)
    except ValueError as e:
        with pytest.raises(ValueError) as info:
            make(g)[1].f(1)
        assert str(info.value) == str(e)
        return
    for args, kwargs in [((1,), {}), ((), {}), ((1, 2), {}), ((), {"a": 1})]:
        check_call(g, make(g)[1], args, kwargs)


def text_signature(text):
    def setup(f):
        f.__text_signature__ = text
        return f

    return setup


def signature_none_on_a_wrapper(f):
    wrapper = VARIANTS["functools.wraps"](f)
    wrapper.__signature__ = None  # inspect stops unwrapping here and reads the wrapper's own code
    return wrapper


def wrapped_by_a_partial(f):
    @functools.wraps(functools.partial(f, None))
    def f(*args, **kwargs):
        return object()

    return f


# What else of a function's __dict__ inspect reads: each decides the binding as it does there.
DICT_ATTRIBUTES = {
    "__text_signature__": text_signature("(self, q, r=3)"),
    "an empty __text_signature__": text_signature(""),
    "__signature__ None on a wrapper": signature_none_on_a_wrapper,
    "__wrapped__ a partial": wrapped_by_a_partial,
}


@pytest.mark.parametrize("setup", DICT_ATTRIBUTES.values(), ids=DICT_ATTRIBUTES)
def test_what_inspect_reads_in_a_functions_dict(setup):
    def f(self, x, y=2, *, k=0):
        return object()

    func = setup(f)
    for args, kwargs in [((1,), {}), ((1, 2), {"k": 1}), ((), {"q": 1}), ((1,), {"r": 5, "q": 0}), ((), {})]:
        check_call(func, make(func)[1], args, kwargs)


def test_an_error_in_following_a_chain_is_raised_by_every_call():
    class Wrapper:
        __name__ = "f"

        @property
        def __wrapped__(self):
            raise RuntimeError("no way through")

        def __call__(self, inst, x):
            return x

    with pytest.raises(RuntimeError, match="no way through"):
        inspect.signature(Wrapper())
    inst = make(Wrapper())[1]
    for _ in range(2):
        with pytest.raises(RuntimeError, match="no way through"):
            inst.f(1)
    assert inst.validation_state == {}
