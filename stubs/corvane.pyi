# Type annotations for the compiled corvane module.
#
# Every class is defined in C++; this file is what type checkers read instead.
# CorvaneDecorator is the object a decorator leaves in a class body. The module
# does not export it, but it is the return type of the decorators' __call__,
# so it is described here as well.

from collections.abc import Sequence
from typing import Any, final

from typing_extensions import disjoint_base

__all__ = ["CorvaneBase", "corvaned", "automagically_corvaned"]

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
    def dump_cache(self, /, order: Sequence[str] | None = None) -> dict[Any, Any]: ...
    def load_cache(self, /, data: dict[Any, Any], order: Sequence[str] | None = None) -> None: ...

@final
class corvaned:
    def __new__(
        cls,
        /,
        use_cache: bool = True,
        dependencies: Any | None = None,
        track_runtime_dependencies: bool = False,
        serialisable: bool = False,
    ) -> corvaned: ...
    def __call__(self, /, func: Any) -> CorvaneDecorator: ...

@final
class automagically_corvaned:
    def __new__(
        cls,
        /,
        use_cache: bool = True,
        dependencies: Any | None = None,
        track_runtime_dependencies: bool = True,
        serialisable: bool = False,
    ) -> automagically_corvaned: ...
    def __call__(self, /, func: Any) -> CorvaneDecorator: ...

@final
class CorvaneDecorator:
    def __get__(self, /, obj: Any, _objtype: Any) -> Any: ...
    def __set__(self, /, _obj: Any, _value: Any) -> None: ...
    def __call__(self, /, *args: Any, **kwargs: Any) -> Any: ...
