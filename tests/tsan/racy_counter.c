/* A deliberate data race, for showing that a ThreadSanitizer build reports one: bump(n)
 * releases the interpreter and adds 1 to a shared counter n times, with no
 * synchronisation at all. Called from several threads at once, the read-modify-writes of
 * different threads overlap. The counter is volatile so that every step is a real load and
 * store (a plain one would be folded into a single addition, which the interpreter's own
 * attach and detach order one after another, and then nothing is racy). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static volatile long counter;

static PyObject *
bump(PyObject *module, PyObject *arg)
{
    (void)module;
    long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) {
        return NULL;
    }
    Py_BEGIN_ALLOW_THREADS
    for (long i = 0; i < n; i++) {
        counter = counter + 1;
    }
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(counter);
}

static PyMethodDef methods[] = {
    {"bump", bump, METH_O, "Add 1 to the shared counter n times, racing with other threads."},
    {NULL, NULL, 0, NULL},
};

static PyModuleDef_Slot slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "racy_counter", NULL, 0, methods, slots, NULL, NULL, NULL,
};

PyMODINIT_FUNC
PyInit_racy_counter(void)
{
    return PyModuleDef_Init(&module);
}
