"""corvane in a legacy subinterpreter and in the main interpreter of one process.

Dict watchers belong to an interpreter: the same watcher id can name corvane's watcher in one
interpreter and another extension's in the other. Each case runs in a fresh process, so that
the interpreter that registers corvane's watcher first is the one the case says.
"""

import subprocess
import sys

import pytest

pytest.importorskip("ctypes", reason="needs ctypes to add a second dict watcher")
pytest.importorskip("_interpreters", reason="needs _interpreters to make a legacy subinterpreter")

CHILD = r'''
import sys
import _interpreters

# Decorates a method with a keyword default and calls it once, so that corvane watches the
# function's keyword-default dict (registering its dict watcher in this interpreter).
SETUP = """
import corvane

def g(self, *, k=1):
    return k

C = type("C", (corvane.CorvaneBase,), {"g": corvane.corvaned()(g)})
inst = C()
assert inst.g() == 1
"""
# In the other interpreter: another extension's watcher first (it gets the id corvane's has in
# the first interpreter), then the same method, its keyword default changed in place after a
# first call: the next call must bind the new default, as a plain call does.
# The other watcher is added through the C API with ctypes, which loads in a subinterpreter of
# either build (the free-threaded one refuses single-phase modules such as _testcapi there).
PROBE = """
import ctypes

Watcher = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
on_event = Watcher(lambda event, d, key, value: 0)
add = ctypes.pythonapi.PyDict_AddWatcher
add.argtypes, add.restype = [Watcher], ctypes.c_int
other = add(on_event)
assert other >= 0, other
""" + SETUP + """
g.__kwdefaults__["k"] = 2
outcome = (inst.g(), g(None), inst.validation_state)
assert ctypes.pythonapi.PyDict_ClearWatcher(other) == 0
assert outcome == (2, 2, {("g", (("k", 1),)): "valid", ("g", (("k", 2),)): "valid"}), outcome
"""

interp = _interpreters.create("legacy")
first, second = (interp, None) if sys.argv[1] == "subinterpreter" else (None, interp)
failure = None
for where, code in ((first, SETUP), (second, PROBE)):
    if where is None:
        try:
            exec(code, {})
        except Exception as e:
            failure = f"{type(e).__name__}: {e}"
    else:
        snapshot = _interpreters.exec(where, code)
        if snapshot is not None:
            failure = f"{snapshot.type.__name__}: {snapshot.msg}"
    if failure:
        break
_interpreters.destroy(interp)
print(failure or "ok")
'''


@pytest.mark.parametrize("first", ["subinterpreter", "main"], ids=lambda w: f"{w} registers first")
def test_each_interpreter_watches_the_keyword_defaults_with_its_own_watcher(first):
    done = subprocess.run([sys.executable, "-c", CHILD, first], capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")
