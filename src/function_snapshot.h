// The snapshot of a decorated callable: where its call signature comes from and what binding
// needs from it, read at one moment, and the mechanism that keeps it current without a lock on
// the way of a call (fields compared by pointer, the dicts read watched, a changed function read
// again and published).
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

// 1 with *out filled for a plain code object, 0 when it cannot be bound directly, -1 with the
// exception set.
int check_code(PyObject* code, CheckedCode* out) noexcept;

// The fields of one Python function that its signature is made of, as a snapshot read them.
// Each is owned, so while the snapshot lives none of these objects can be freed and their
// addresses stay theirs: comparing the function's current fields with these pointers tells
// whether anything was assigned since, without ever dereferencing a live field.
struct FunctionFields {
  Ref func;
  Ref code, defaults, kwdefaults, dict;
};

// Where the signature that calls are bound by comes from.
enum class SignatureSource : std::uint8_t {
  // The end function's code object and defaults, read as inspect reads them. Annotations are no
  // part of it: they play no part in binding, and reading them may run their code.
  Code,
  // The end function's own __signature__, used as it stands.
  Explicit,
  // inspect.signature of the decorated callable, asked once per snapshot: anything that is not
  // a Python function, or a chain of them, that the snapshot can follow.
  Inspect,
};

// Where a decorated callable's signature comes from, and what binding needs from it, read from
// it at one moment. The decorated callable, when it is a Python function, is followed along its
// `__wrapped__` attributes as inspect.signature follows them (through Python functions only,
// stopping at one that has a __signature__); the function where that ends is the end function.
// Immutable once made, except the two fields marked below; the decorator keeps every snapshot it
// made until it is freed, so a call may borrow from one for as long as it runs.
struct FunctionSnapshot {
  FunctionSnapshot() = default;
  FunctionSnapshot(const FunctionSnapshot&) = delete;
  FunctionSnapshot& operator=(const FunctionSnapshot&) = delete;
  // Frees the snapshots it replaced one after the other, not by recursion: a function changed
  // many times leaves a long chain of them.
  ~FunctionSnapshot();

  // The decorated function itself (all empty for a callable that is not a Python function),
  // then every function its __wrapped__ chain led to; the last of them is the end function.
  FunctionFields head;
  std::vector<FunctionFields> links;
  // Every other object that decided where the signature comes from: each object of the chain
  // that is not a Python function (kept by identity, not watched), then the end function's
  // __signature__ (source Explicit) or whatever left the signature to inspect (the end
  // function's __signature__, __partialmethod__ and __text_signature__, nullptr where absent).
  std::vector<Ref> deciding;
  SignatureSource source = SignatureSource::Inspect;

  // Of the end function's code, with source Code; its own `code` is empty when calls cannot be
  // bound directly (they then bind through `signature`).
  CheckedCode checked;
  // The shape of every key bound directly through this snapshot (empty when not direct), and the
  // tuple-hash state of such a key after its method name (method_name_lane).
  Ref shape;
  Py_uhash_t method_lane = 0;
  // The default of each keyword-only parameter of the end function, in order, as its keyword
  // defaults dict gives it (nullptr: none); with source Code.
  std::vector<Ref> kwonly_defaults;

  // Some dict was read (a function's __dict__, the end function's keyword defaults): a change to
  // one in place shows only through the dict watcher's count of changes. `watched`: every such
  // dict is watched by the watcher of interpreter `watch_interp`, and `epoch` is the count from
  // before they were read. Without `watched` every call reads the function again.
  bool uses_epoch = false;
  bool watched = false;
  std::int64_t watch_interp = -1;
  // Changes after publication: a call that finds the count moved on but everything the snapshot
  // read as it was only moves it forward.
  std::atomic<std::uint64_t> epoch{0};
  // The signature calls bind through when they do not bind directly (and where a direct binding
  // turns to for its errors): an inspect.Signature, made when first needed and kept (owned once
  // set; set once, by compare-and-swap). With source Explicit, the __signature__ itself.
  mutable std::atomic<PyObject*> signature{nullptr};

  // The snapshot this one replaced, kept alive with it.
  std::unique_ptr<FunctionSnapshot> older;

  // A Python function of its own (no __wrapped__ chain, no dict read) that takes only `self` and
  // binds directly: a call with the instance alone has the decorator's prepared key for as long
  // as the function keeps its code and has no dict it had not (self_only_unchanged).
  bool plain_self_only = false;
  // A Python function of its own, no __wrapped__ chain followed and no dict read: it is as read
  // while its own fields are (head_unchanged), the whole of snapshot_matches.
  bool plain = false;
  // Calls bind directly, the end function has only positional-or-keyword parameters (1 to
  // kQuietKeyItems of them besides `self`) and keys hash as their parts: a call with positional
  // arguments alone may be looked up without the full binding (quiet_positional_key), for as
  // long as the snapshot matches. quick_argcount: the end function's co_argcount.
  // quick_first_default: the first parameter with a default (co_argcount without one: none).
  // For the key's k-th parameter, when it has a default of such a type, bit k of
  // quick_default_bits is set and quick_default_pairs[k] is the hash step of its pair (as
  // detail::pair_into takes it), worked out once: the defaults stay while the snapshot matches.
  bool quick_positional = false;
  Py_ssize_t quick_argcount = 0;
  Py_ssize_t quick_first_default = 0;
  std::uint32_t quick_default_bits = 0;
  Py_uhash_t quick_default_pairs[4] = {};
  const FunctionFields& end() const noexcept { return links.empty() ? head : links.back(); }
  bool head_unchanged() const noexcept {
    auto* fn = reinterpret_cast<PyFunctionObject*>(head.func.get());
    return static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(&fn->func_code)) == head.code.get() &&
           static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(&fn->func_defaults)) == head.defaults.get() &&
           static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(&fn->func_kwdefaults)) == head.kwdefaults.get() &&
           static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(&fn->func_dict)) == head.dict.get();
  }
  // For plain_self_only: whether a call with the instance alone still has the prepared key. Its
  // key depends on the code alone (its parameters: only `self`) and on where inspect would take
  // the signature from, which only a dict of the function could change (__wrapped__,
  // __signature__); defaults and keyword defaults cannot make such a call bind otherwise. Any
  // other change shows when the call is not a hit (snapshot_matches).
  bool self_only_unchanged() const noexcept {
    auto* fn = reinterpret_cast<PyFunctionObject*>(head.func.get());
    return static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(&fn->func_code)) == head.code.get() &&
           static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(&fn->func_dict)) == head.dict.get();
  }
  // Whether calls may be bound directly, from the end function's code and defaults.
  bool direct() const noexcept { return checked.code.get() != nullptr; }
  // Visits every object this snapshot and the ones it replaced own, for the cycle collector.
  int traverse(visitproc visit, void* arg) const noexcept;
};

// Reads `func` as it is now (its fields each inside the function's critical section);
// `method_name` names the keys bound through it. `previous`, the snapshot it is to replace (or
// nullptr), lends what it worked out from an end function's code when the code is the same.
// nullptr with the exception set.
std::unique_ptr<FunctionSnapshot> snapshot_callable(PyObject* func, PyObject* method_name,
                                                     const FunctionSnapshot* previous = nullptr) noexcept;
// A snapshot of a callable that is not a Python function, read by its first call instead of
// now: reading it asks the object for attributes, which may run its code. Until then it binds
// through inspect. nullptr with the exception set.
std::unique_ptr<FunctionSnapshot> unread_snapshot() noexcept;
// Whether the callable is still as `snap` read it: pointer comparisons of relaxed loads, and the
// count of changes to the dicts it read.
bool snapshot_matches(const FunctionSnapshot& snap) noexcept;

// This interpreter's id: never reused within the process, unlike its address.
inline std::int64_t current_interpreter() noexcept { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

// The snapshot that describes `func` now, from the decorator's `slot`; `method_name` names the
// keys bound through it. nullptr on failure, with the exception set. In the steady state this
// is one acquire load and a few pointer comparisons: no lock and no reference count. When the
// function was changed since (an assignment to __code__, __defaults__, __kwdefaults__ or
// __dict__ of a function it reads, or a change inside a dict it read), it is read again: when
// nothing that binding uses differs, the snapshot stays; otherwise a new snapshot is published
// in `slot`, and the one it replaces stays alive, owned by the new one, since other calls may be
// borrowing from it.
const FunctionSnapshot* renew_snapshot(std::atomic<FunctionSnapshot*>& slot, FunctionSnapshot* snap,
                                       PyObject* func, PyObject* method_name) noexcept;
// snapshot_matches, with a plain function's whole check inline.
inline bool snapshot_still_matches(const FunctionSnapshot& snap) noexcept {
  return snap.plain ? snap.head_unchanged() : snapshot_matches(snap);
}
inline const FunctionSnapshot* current_snapshot(std::atomic<FunctionSnapshot*>& slot, PyObject* func,
                                                PyObject* method_name) noexcept {
  FunctionSnapshot* snap = slot.load(std::memory_order_acquire);
  if (snapshot_still_matches(*snap)) return snap;
  return renew_snapshot(slot, snap, func, method_name);
}

}  // namespace corvane
