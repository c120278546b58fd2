// The module definition: the init function the interpreter calls on import, which hands back the
// module whose exec step adds CorvaneBase, corvaned and automagically_corvaned.
#pragma once

#include "pyref.h"

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_corvane(void);
