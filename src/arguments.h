// Argument binding in the interpreter's wording, argument conversion, and the helpers that raise
// the module's own errors: what every callable of the module shares.
#pragma once

#include "pyref.h"

#include <string>

namespace corvane {

// ---- errors ----------------------------------------------------------------------------------

// TypeError "'{type}' object is not an instance of '{expected}'" ("'None' is not an instance of
// '{expected}'" for None). Always returns nullptr / -1 through the callers' conventions.
void raise_not_instance(PyObject* obj, const char* expected) noexcept;
// Adds the note "while processing '{param}'" to the exception being raised.
void add_processing_note(const char* param) noexcept;
// RuntimeError "Already borrowed" / "Already mutably borrowed".
void raise_already_borrowed() noexcept;
void raise_already_mutably_borrowed() noexcept;

// ---- argument binding ------------------------------------------------------------------------

// The parameter list of one callable of the module. Every parameter after the implicit first one
// (self or cls) is positional-or-keyword; `nrequired` of them, counted from the left, have no
// default. With `varkw`, surplus keywords are collected into a dict.
struct Signature {
  const char* display;        // "corvaned.__call__" etc.; messages append "()"
  const char* first;          // the implicit first parameter: "self" or "cls"
  const char* const* names;   // the named parameters
  int count;                  // number of named parameters
  int nrequired;
  bool varkw;
};

constexpr int kMaxParams = 4;

// Binds vectorcall-style arguments (args[0..nargs) are the named parameters; the implicit first
// is not among them). out[i] receives a borrowed pointer or nullptr for an omitted parameter;
// surplus keywords go to *extra (a new dict, or left empty when there are none).
int bind_vector(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out, Ref* extra) noexcept;
// The same for an argument tuple and a keyword dict (either may be nullptr). The keyword dict
// is copied into *keep first, and the keyword values in out[] are borrowed from that copy, so
// a dict that someone else changes meanwhile cannot pull them away.
int bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out,
               Ref* extra, Ref* keep) noexcept;

// ---- conversion ------------------------------------------------------------------------------

// A bool, or NumPy's boolean scalar through its truth value; anything else is refused with the
// conversion error and the note naming `param`.
int convert_bool(PyObject* obj, const char* param, bool* out) noexcept;
// A str or a subclass; returns a new exact str with the same text (the argument itself when it
// is an exact str). On refusal: the conversion error, with the note when `param` is given; a
// text that UTF-8 cannot encode (a lone surrogate) raises the interpreter's encoding error
// unchanged, without the note.
Ref convert_text(PyObject* obj, const char* param) noexcept;
// A str's text as UTF-8 (the interpreter's encoding error for lone surrogates).
int utf8_of(PyObject* str, std::string* out) noexcept;

}  // namespace corvane
