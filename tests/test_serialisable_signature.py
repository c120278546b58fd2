"""A serialisable method takes exactly one parameter, named self."""

import inspect
import types

import pytest

from corvane import CorvaneBase, automagically_corvaned, corvaned

PREFIX = "Serialisable method must have exactly one parameter named 'self', got: "


def only_self(self):
    return 1


def keyword_only_self(*, self):
    return 1


def positional_only_self(self, /):
    return 1


def self_with_default(self=None):
    return 1


def with_default(self, x=1):
    return 1


def this(this):
    return 1


def nothing():
    return 1


def var_positional(self, *args):
    return 1


def var_keyword(self, **kw):
    return 1


def capitalised(Self):
    return 1


def suffixed(self_):
    return 1


def keyword_only_extra(self, /, *, k):
    return 1


def every_kind(self, *rest, k, **kw):
    return 1


def lone_args(*self):
    return 1


ACCEPTED = [only_self, keyword_only_self, positional_only_self, self_with_default, lone_args]
REFUSED = [
    (with_default, '["self", "x"]'),
    (this, '["this"]'),
    (nothing, "[]"),
    (var_positional, '["self", "args"]'),
    (var_keyword, '["self", "kw"]'),
    (capitalised, '["Self"]'),
    (suffixed, '["self_"]'),
    (keyword_only_extra, '["self", "k"]'),
    (every_kind, '["self", "rest", "k", "kw"]'),
]


@pytest.mark.parametrize("variant", [corvaned, automagically_corvaned])
@pytest.mark.parametrize("func", ACCEPTED, ids=lambda f: f.__name__)
def test_accepted(variant, func):
    variant(serialisable=True, dependencies=[])(func)


@pytest.mark.parametrize("variant", [corvaned, automagically_corvaned])
@pytest.mark.parametrize(("func", "names"), REFUSED, ids=[f.__name__ for f, _ in REFUSED])
def test_refused(variant, func, names):
    with pytest.raises(ValueError) as info:
        variant(serialisable=True, dependencies=[])(func)
    assert str(info.value) == PREFIX + names
    # Without the option any parameters are fine.
    variant(dependencies=[])(func)


def test_refused_in_a_class_body_and_ignored_when_not_serialisable():
    with pytest.raises(ValueError, match=r'got: \["self", "x"\]$'):

        class Bad(CorvaneBase):
            @corvaned(serialisable=True)
            def f(self, x=1):
                return x

    class Good(CorvaneBase):
        @corvaned()
        def f(self, x=1):
            return x

        @corvaned(serialisable=True)
        def g(self):
            return 2

    obj = Good()
    assert obj.f() == 1
    assert obj.dump_cache() == {"g": 2}


def test_signature_errors_propagate():
    unsigned = types.SimpleNamespace(__name__="unsigned")
    with pytest.raises(TypeError) as expected:
        inspect.signature(unsigned)
    with pytest.raises(TypeError) as info:
        corvaned(serialisable=True)(unsigned)
    assert str(info.value) == str(expected.value)
    corvaned()(unsigned)


def test_load_checks_the_signature_again():
    def s(self):
        return 1

    class C(CorvaneBase):
        m = corvaned(serialisable=True)(s)

    s.__signature__ = inspect.Signature(
        [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD),
         inspect.Parameter("x", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=0)]
    )
    obj = C()
    # Dumping does not look at the signature.
    assert obj.dump_cache() == {"m": 1}
    with pytest.raises(ValueError) as info:
        obj.load_cache({"m": 5})
    assert str(info.value) == PREFIX + '["self", "x"]'
    assert 5 not in obj.cached_values.values()
