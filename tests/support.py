"""Helpers shared by several test modules."""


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
