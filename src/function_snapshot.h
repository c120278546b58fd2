// The snapshot of a decorated plain function: what binding needs from it, read at one moment,
// and the mechanism that keeps it current without a lock on the way of a call (fields compared
// by pointer, keyword-default dicts watched, a changed function read again and published).
#pragma once

// Python.h comes before any standard header: it sets macros that those headers read.
#include "pyref.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvane {

// A code object whose parameter names `inspect` accepts without complaint (valid, distinct
// identifiers that are not keywords), with what binding needs from it worked out once.
struct CheckedCode {
  Ref code;
  Ref varnames;
  // Indices into varnames of the parameters that enter a key (all but "self"), sorted by the
  // UTF-8 bytes of their names.
  std::vector<std::uint16_t> order;
  // For each entry of `order`, the tuple-hash state of a (name, value) pair after its name:
  // hashing a str runs no code of anyone's, so this part never changes.
  std::vector<Py_uhash_t> name_lanes;
  // Exactly one positional parameter, named self.
  bool self_only = false;
  // Only positional-or-keyword parameters (no *args, **kwargs or keyword-only ones): a call with
  // positional arguments alone binds each parameter to an argument or its default.
  bool positional_only_params = false;
};

// 1 with *out filled for a plain code object, 0 when inspect must be asked, -1 on error.
int check_code(PyObject* code, CheckedCode* out) noexcept;

// What binding needs from a plain Python function, read from it at one moment. It owns a
// reference to every field it read, so while it lives none of those objects can be freed and
// their addresses stay theirs: comparing the function's current fields with these pointers tells
// whether anything was assigned since, without ever dereferencing a live field. Immutable once
// made; the decorator keeps every snapshot it made until it is freed, so a call may borrow from
// one for as long as it runs.
struct FunctionSnapshot {
  // Annotations are not among them: binding never looks at annotations, and inspect is only
  // ever asked for a signature that leaves them unevaluated.
  Ref code, defaults, kwdefaults, dict;
  // Worked out from `code`; its own `code` is empty when inspect must bind instead.
  CheckedCode checked;
  // The shape of every key bound directly through this snapshot (empty when not plain), and the
  // tuple-hash state of such a key after its method name (method_name_lane).
  Ref shape;
  Py_uhash_t method_lane = 0;
  // The default of each keyword-only parameter, in order, from `kwdefaults` (nullptr: none).
  std::vector<Ref> kwonly_defaults;
  // The keyword defaults were read (all keys exact str) and changes to that dict are watched:
  // `kwdefaults_epoch` is the count of such changes seen before they were read.
  // It is the one field that changes after publication: a call that finds the count moved on
  // but this dict's defaults as they were only moves it forward.
  bool kwdefaults_read = false;
  std::atomic<std::uint64_t> kwdefaults_epoch{0};
  // The interpreter whose watcher watches `kwdefaults` (its id, never reused): only there does a
  // change to the dict reach our watcher, so only there are `kwonly_defaults` used.
  std::int64_t kwdefaults_interp = -1;
  // The snapshot this one replaced, kept alive with it.
  std::unique_ptr<FunctionSnapshot> older;
};

// Reads `func` (a PyFunction) inside its critical section; `method_name` names the keys bound
// through it. nullptr with the exception set.
std::unique_ptr<FunctionSnapshot> snapshot_function(PyObject* func, PyObject* method_name) noexcept;
// Whether `func`'s fields are still those of `snap`: pointer comparisons of relaxed loads only.
bool snapshot_matches(const FunctionSnapshot& snap, PyObject* func) noexcept;
// For a snapshot that no longer matches only because some watched keyword-default dict changed:
// 1 when its own defaults are still those it holds (its count is then brought up to date), 0
// when a new snapshot must be read, -1 with the exception set.
int snapshot_refresh(FunctionSnapshot& snap, PyObject* func) noexcept;
// Whether the direct binding may use `snap` now: a plain code object and nothing in the
// function's __dict__ that changes what inspect does.
bool snapshot_plain(const FunctionSnapshot& snap) noexcept;

// This interpreter's id: never reused within the process, unlike its address.
inline std::int64_t current_interpreter() noexcept { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

// The snapshot that describes `func` now, from the decorator's `slot` (nullptr there for a
// callable that is not a plain function); `method_name` names the keys bound through it. nullptr
// for such a callable, or on failure with the exception set (*failed tells which). In the
// steady state this is one acquire load and four pointer comparisons: no lock and no reference
// count. When the function was changed since (an assignment to __code__, __defaults__,
// __kwdefaults__ or __dict__, or a change inside its keyword-default dict), a new snapshot is
// read under the function's lock and published in `slot`; the one it replaces stays alive, owned
// by the new one, since other calls may be borrowing from it.
const FunctionSnapshot* current_snapshot(std::atomic<FunctionSnapshot*>& slot, PyObject* func,
                                         PyObject* method_name, bool* failed) noexcept;

}  // namespace corvane
