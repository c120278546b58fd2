"""Helpers shared by several test modules."""

import builtins


class Finalized:
    """A value whose finalizer runs `action` and logs the RuntimeError it meets, if any."""

    def __init__(self, action, log):
        self.action = action
        self.log = log

    def __del__(self):
        try:
            self.action()
        except RuntimeError as e:
            self.log.append(str(e))
        else:
            self.log.append("no error")


# CPython 3.15 brings a built-in frozendict: a hashable mapping, equal to a dict with the same
# items but no dict subclass. 3.14 has none.
FROZENDICT = getattr(builtins, "frozendict", None)
