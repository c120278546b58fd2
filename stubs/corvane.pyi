# Type annotations for the compiled corvane module.
#
# Every class is defined in C++; this file is what type checkers read instead.
# CorvaneDecorator is the object a decorator leaves in a class body, and the
# return type of the decorators' __call__. The module has it as an attribute
# but does not export it (it is not in __all__). It is generic only here: it
# keeps the decorated function's instance type, parameters and result, so that
# a checker types `obj.method(...)` as the function would be typed.

from collections.abc import Callable, Sequence
from typing import Any, Concatenate, Generic, Never, ParamSpec, Self, TypeVar, final, overload

from typing_extensions import disjoint_base

__all__ = ["CorvaneBase", "corvaned", "automagically_corvaned"]

# The project's version, as pyproject.toml gives it.
__version__: str

# The class a decorated method belongs to, the method's parameters after self,
# and its result. A decorated method is only ever called with an instance of a
# CorvaneBase subclass, so the instance type is bound to CorvaneBase.
_S = TypeVar("_S", bound=CorvaneBase)
_P = ParamSpec("_P")
_R = TypeVar("_R")

# The instance layout holds the store, so CorvaneBase cannot be combined with
# another base that has its own instance layout.
@disjoint_base
class CorvaneBase:
    def __new__(cls, /, *_args: Any, **_kwargs: Any) -> CorvaneBase: ...
    def get_cached_value(self, /, method_name: str, **kwargs: Any) -> Any | None: ...
    def is_cached(self, /, method_name: str, kwargs: dict[Any, Any] | None) -> bool: ...
    def update_cached_value(self, /, method_name: str, value: Any, **kwargs: Any) -> None: ...
    def clear_cache(self, /) -> None: ...
    def clear_cached_value(self, /, method_name: str, **kwargs: Any) -> None: ...
    @property
    def cached_values(self, /) -> dict[Any, Any]: ...
    @property
    def dependency_graph(self, /) -> dict[Any, Any]: ...
    @property
    def validation_state(self, /) -> dict[Any, Any]: ...
    @property
    def external_dependencies(self, /) -> dict[Any, list[tuple[CorvaneBase, Any]]]: ...
    @property
    def external_dependents(self, /) -> dict[Any, list[tuple[CorvaneBase, Any]]]: ...
    def dump_cache(self, /, order: Sequence[str] | None = None) -> dict[Any, Any]: ...
    def load_cache(self, /, data: dict[Any, Any], order: Sequence[str] | None = None) -> None: ...

@final
class corvaned:
    def __new__(
        cls,
        /,
        use_cache: bool = True,
        dependencies: list[Any] | None = None,
        track_runtime_dependencies: bool = False,
        serialisable: bool = False,
        travels: bool = True,
    ) -> corvaned: ...
    def __call__(self, /, func: Callable[Concatenate[_S, _P], _R]) -> CorvaneDecorator[_S, _P, _R]: ...

@final
class automagically_corvaned:
    def __new__(
        cls,
        /,
        use_cache: bool = True,
        dependencies: list[Any] | None = None,
        track_runtime_dependencies: bool = True,
        serialisable: bool = False,
        travels: bool = True,
    ) -> automagically_corvaned: ...
    def __call__(self, /, func: Callable[Concatenate[_S, _P], _R]) -> CorvaneDecorator[_S, _P, _R]: ...

# Read through the class, the decorated method is the descriptor itself, and
# calling it takes the instance first; read through an instance, it is a bound
# method with the function's own parameters. Assignment through an instance is
# refused at run time, hence the value type Never.
@final
class CorvaneDecorator(Generic[_S, _P, _R]):
    @overload
    def __get__(self, obj: None, objtype: type[Any] | None = None, /) -> Self: ...
    @overload
    def __get__(self, obj: _S, objtype: type[Any] | None = None, /) -> Callable[_P, _R]: ...
    def __set__(self, obj: _S, value: Never, /) -> None: ...
    def __call__(self, instance: _S, /, *args: _P.args, **kwargs: _P.kwargs) -> _R: ...
