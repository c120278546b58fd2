"""Uses of corvane that a type checker must refuse, one to a line.

tools/typecheck.sh runs `mypy --strict` on this file: every refused use carries
`# type: ignore[code]` with the error code mypy must report for it, and strict
mode reports an ignore that silences nothing, so a use that stops being refused
(or is refused for another reason) fails the check. A bare `# type: ignore` is
an error of its own here (`ignore-without-code`).

This file is only type-checked, never run.
"""

from corvane import CorvaneBase, automagically_corvaned, corvaned


class Geometry(CorvaneBase):
    @corvaned()
    def base(self) -> int:
        return 5

    @corvaned(dependencies=["base"])
    def area(self, width: int, height: int = 2) -> int:
        return self.base() * width * height


class Other(CorvaneBase):
    pass


g = Geometry()

# Calls through an instance are checked against the function's own parameters.
g.area("3")  # type: ignore[arg-type]
g.area(3, 2, 1)  # type: ignore[call-arg]
g.area()  # type: ignore[call-arg]
g.area(3, depth=1)  # type: ignore[call-arg]
g.base(1)  # type: ignore[call-arg]

# The result has the function's return type.
text: str = g.area(3)  # type: ignore[assignment]
g.area(3).upper()  # type: ignore[attr-defined]

# Through the class, the first argument is the instance, of the method's class.
Geometry.area(3, 4)  # type: ignore[arg-type]
Geometry.area(Other(), 3)  # type: ignore[arg-type]

# Assignment through an instance is refused at run time.
g.area = Geometry.area  # type: ignore[assignment]

# The decorator options: a real bool, and dependencies as a list.
corvaned(use_cache=1)  # type: ignore[arg-type]
automagically_corvaned(track_runtime_dependencies=0)  # type: ignore[arg-type]
corvaned(dependencies=("base",))  # type: ignore[arg-type]


class Decorations(CorvaneBase):
    # The decorator must be called: without parentheses the function would be
    # taken for the use_cache option.
    @corvaned  # type: ignore[arg-type]
    def uncalled(self) -> int:
        return 1

    # Only plain instance methods can be decorated.
    # A method with **kwargs cannot be cached (its keyword dict would be part
    # of the key); the checker refuses it because self could come by keyword.
    @corvaned()  # type: ignore[arg-type]
    def options(self, **kwargs: int) -> int:
        return len(kwargs)

    @corvaned()  # type: ignore[type-var]
    @staticmethod
    def static(x: int) -> int:
        return x

    @corvaned()  # type: ignore[type-var]
    @classmethod
    def from_class(cls) -> int:
        return 1

    # mypy refuses any decorator above @property (put @property outside).
    @corvaned()  # type: ignore[prop-decorator]
    @property
    def size(self) -> int:
        return 1


class Plain:
    # A decorated method's class must inherit CorvaneBase.
    @corvaned()  # type: ignore[type-var]
    def value(self) -> int:
        return 1


class Cheaper(Geometry):
    # An override keeps to the overridden method's parameters.
    @corvaned()
    def area(self, width: str, height: int = 2) -> int:  # type: ignore[override]
        return 0
