// Snapshots of decorated callables: reading one (following __wrapped__ as inspect does), watching
// the dicts it read, telling whether it still holds, and publishing its successor.
#include "function_snapshot.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "key_parts.h"
#include "py_introspection_utils.h"

namespace corvane {

// ---- checked code objects --------------------------------------------------------------------

namespace {

const char* const kKeywords[] = {
    "False", "None",   "True",    "and",      "as",       "assert", "async", "await",
    "break", "class",  "continue", "def",     "del",      "elif",   "else",  "except",
    "finally", "for",  "from",    "global",   "if",       "import", "in",    "is",
    "lambda", "nonlocal", "not",  "or",       "pass",     "raise",  "return", "try",
    "while", "with",   "yield"};

using detail::hash_lane;
using detail::kPrime5;

}  // namespace

int check_code(PyObject* code, CheckedCode* out) noexcept {
  if (!PyCode_Check(code)) return 0;
  auto* co = reinterpret_cast<PyCodeObject*>(code);
  Py_ssize_t total = co->co_argcount + co->co_kwonlyargcount + ((co->co_flags & CO_VARARGS) ? 1 : 0) +
                     ((co->co_flags & CO_VARKEYWORDS) ? 1 : 0);
  if (total > 0xFFFF) return 0;
  Ref varnames = Ref::adopt(PyCode_GetVarnames(co));
  if (!varnames) return -1;
  if (PyTuple_GET_SIZE(varnames.get()) < total) return 0;
  return guarded(-1, [&]() -> int {
    std::unordered_set<std::string_view> seen;
    std::vector<std::pair<std::string_view, std::uint16_t>> kept;
    for (Py_ssize_t i = 0; i < total; ++i) {
      PyObject* name = PyTuple_GET_ITEM(varnames.get(), i);
      if (!PyUnicode_CheckExact(name) || PyUnicode_IsIdentifier(name) != 1) return 0;
      Py_ssize_t len = 0;
      const char* text = PyUnicode_AsUTF8AndSize(name, &len);
      if (text == nullptr) return -1;
      std::string_view sv(text, static_cast<std::size_t>(len));
      for (const char* kw : kKeywords) {
        if (sv == kw) return 0;
      }
      if (!seen.insert(sv).second) return 0;
      // The **kwargs collector never enters a key through the direct binding (such methods
      // are always bound by inspect).
      bool is_varkw = (co->co_flags & CO_VARKEYWORDS) && i == total - 1;
      if (sv != "self" && !is_varkw) kept.emplace_back(sv, static_cast<std::uint16_t>(i));
    }
    std::sort(kept.begin(), kept.end());
    out->order.clear();
    out->name_lanes.clear();
    for (const auto& k : kept) {
      out->order.push_back(k.second);
      Py_hash_t h = PyObject_Hash(PyTuple_GET_ITEM(varnames.get(), k.second));
      if (h == -1) return -1;
      out->name_lanes.push_back(hash_lane(kPrime5, static_cast<Py_uhash_t>(h)));
    }
    out->self_only = co->co_argcount == 1 && total == 1 && kept.empty();
    out->positional_only_params = co->co_kwonlyargcount == 0 && !(co->co_flags & (CO_VARARGS | CO_VARKEYWORDS));
    out->code = Ref::add(code);
    out->varnames = std::move(varnames);
    return 1;
  });
}

// ---- watching dicts --------------------------------------------------------------------------

namespace {

// Changes to the dicts that snapshots read (functions' __dict__s, keyword-default dicts) are
// counted by a dict watcher: it runs before every change of a watched dict, and a snapshot whose
// count is behind is read again. The count moves only when someone changes such a dict in place,
// which is rare, so the hot path only ever reads it.
//
// Dict watchers belong to an interpreter, and so do their ids: the id of our watcher in one
// interpreter may be another extension's watcher in the next, and watching a dict with it there
// would report its changes to that extension instead of to us. So each interpreter registers
// its own watcher, and keeps the id in its own state dict, which goes away with it. The count is
// one for the whole process: every interpreter's watcher moves it, so a change in one makes the
// snapshots of the others read their functions again, which is only ever more careful.
std::atomic<std::uint64_t> g_watched_dict_changes{1};
PyMutex g_dict_watcher_lock{};  // one registration at a time, in whichever interpreter
constexpr const char* kDictWatcherKey = "corvane.dict_watcher";

int on_watched_dict_event(PyDict_WatchEvent event, PyObject*, PyObject*, PyObject*) noexcept {
  // A watched dict dies only once no snapshot holds it, so its end concerns nobody.
  if (event != PyDict_EVENT_DEALLOCATED) g_watched_dict_changes.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

constexpr int kNoWatcher = -1;
constexpr int kWatcherError = -2;

// The id of our watcher in the interpreter whose state dict is `state`, registered on first
// use; kNoWatcher when there is none to be had, kWatcherError with the exception set. The caller
// holds the lock.
int registered_dict_watcher(PyObject* state) noexcept {
  PyObject* raw = nullptr;
  int found = PyDict_GetItemStringRef(state, kDictWatcherKey, &raw);
  if (found < 0) return kWatcherError;
  if (found > 0) {
    Ref known = Ref::adopt(raw);
    long id = PyLong_Check(known.get()) ? PyLong_AsLong(known.get()) : -1;
    if (id == -1 && PyErr_Occurred()) return kWatcherError;
    return id >= 0 && id <= INT_MAX ? static_cast<int>(id) : kNoWatcher;
  }
  int id = PyDict_AddWatcher(on_watched_dict_event);
  if (id < 0) {
    // Every watcher of this interpreter is taken by other extensions: not an error of anyone's
    // call. Remember that there is none to be had; snapshots then read their functions again on
    // every call.
    PyErr_Clear();
    id = kNoWatcher;
  }
  Ref stored = Ref::adopt(PyLong_FromLong(id));
  if (!stored || PyDict_SetItemString(state, kDictWatcherKey, stored.get()) < 0) {
    if (id >= 0) PyDict_ClearWatcher(id);
    return kWatcherError;
  }
  return id;
}

// The id of our watcher in this interpreter, kNoWatcher, or kWatcherError with the exception
// set. Called only when a snapshot is read, never on a hit.
int dict_watcher() noexcept {
  // Borrowed; the interpreter keeps it until it is finalised.
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (state == nullptr) return kNoWatcher;
  PyMutex_Lock(&g_dict_watcher_lock);
  int id = registered_dict_watcher(state);
  PyMutex_Unlock(&g_dict_watcher_lock);
  return id;
}

inline PyObject* load_field(PyObject* const& field) noexcept {
  // The interpreter's setters store these fields while holding the function's lock; a relaxed
  // load sees either the old or the new pointer, and is only ever compared, never followed.
  return static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(&field));
}

// ---- reading a callable ----------------------------------------------------------------------

// The fields of a Python function, read together: another thread may be assigning them.
void read_fields(PyObject* func, FunctionFields* out) noexcept {
  auto* f = reinterpret_cast<PyFunctionObject*>(func);
  CriticalSection cs(func);
  out->func = Ref::add(func);
  out->code = Ref::add(f->func_code);
  out->defaults = Ref::add(f->func_defaults);
  out->kwdefaults = Ref::add(f->func_kwdefaults);
  out->dict = Ref::add(f->func_dict);
}

// What inspect.signature looks for in a function's __dict__ (a function's type defines none of
// these names, so an attribute lookup of them is a lookup in that dict).
struct DictReading {
  Ref wrapped, signature, partialmethod, text_signature;
  bool has_signature = false;
};

// Reads `dict` after asking the watcher (when there is one) to report changes to it. One
// critical section, so that no change of another thread falls between the two; the names are
// made before it, so that nothing inside allocates.
int read_function_dict(PyObject* dict, int watcher, FunctionSnapshot* snap, DictReading* out) noexcept {
  snap->uses_epoch = true;
  const char* const texts[] = {"__wrapped__", "__signature__", "__partialmethod__", "__text_signature__"};
  Ref names[4];
  for (int i = 0; i < 4; ++i) {
    names[i] = Ref::adopt(PyUnicode_FromString(texts[i]));
    if (!names[i]) return -1;
  }
  Ref* slots[] = {&out->wrapped, &out->signature, &out->partialmethod, &out->text_signature};
  CriticalSection cs(dict);
  if (watcher >= 0) {
    if (PyDict_Watch(watcher, dict) < 0) return -1;
  } else {
    snap->watched = false;
  }
  for (int i = 0; i < 4; ++i) {
    PyObject* raw = nullptr;
    // Exact str keys: the lookup runs no code of anyone's unless the dict holds a key of another
    // type with the same hash.
    const int found = PyDict_GetItemRef(dict, names[i].get(), &raw);
    if (found < 0) return -1;
    *slots[i] = Ref::adopt(raw);
    if (i == 1) out->has_signature = found > 0;
  }
  return 0;
}

// The default of each keyword-only parameter of the end function, from its keyword defaults
// (looked up by name, as inspect's kwdefaults.get(name) does), after asking the watcher to
// report changes to that dict.
int read_kwonly_defaults(const FunctionFields& end, int watcher, FunctionSnapshot* snap) noexcept {
  auto* co = reinterpret_cast<PyCodeObject*>(end.code.get());
  const Py_ssize_t argcount = co->co_argcount, kwonly = co->co_kwonlyargcount;
  if (!end.kwdefaults || kwonly == 0) return 0;
  Ref varnames = Ref::adopt(PyCode_GetVarnames(co));
  if (!varnames) return -1;
  const Py_ssize_t n = std::min(kwonly, PyTuple_GET_SIZE(varnames.get()) - argcount);
  if (n <= 0) return 0;
  return guarded(-1, [&]() -> int {
    snap->kwonly_defaults.resize(static_cast<std::size_t>(n));
    snap->uses_epoch = true;
    PyObject* dict = end.kwdefaults.get();
    CriticalSection cs(dict);
    if (watcher >= 0) {
      if (PyDict_Watch(watcher, dict) < 0) return -1;
    } else {
      snap->watched = false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* raw = nullptr;
      // Names of a code object are exact strs: the lookup runs no code of anyone's unless the
      // dict holds a key of another type with the same hash.
      if (PyDict_GetItemRef(dict, PyTuple_GET_ITEM(varnames.get(), argcount + i), &raw) < 0) return -1;
      snap->kwonly_defaults[static_cast<std::size_t>(i)] = Ref::adopt(raw);
    }
    return 0;
  });
}

// Whether `sig` is an inspect.Signature (its type, as inspect itself asks it with isinstance:
// anything else is left to inspect, which raises). 1, 0, or -1 with the exception set.
int is_signature_object(PyObject* sig) noexcept {
  Ref inspect = Ref::adopt(PyImport_ImportModule("inspect"));
  if (!inspect) return -1;
  Ref type = Ref::adopt(PyObject_GetAttrString(inspect.get(), "Signature"));
  if (!type) return -1;
  if (!PyType_Check(type.get())) return 0;
  return PyObject_TypeCheck(sig, reinterpret_cast<PyTypeObject*>(type.get())) ? 1 : 0;
}

// A __text_signature__ that inspect reads as the signature: anything true. Only None and the
// empty str are known to be false without asking the object.
bool text_signature_counts(PyObject* text) noexcept {
  if (text == nullptr || text == Py_None) return false;
  return !(PyUnicode_CheckExact(text) && PyUnicode_GET_LENGTH(text) == 0);
}

bool same_object(const Ref& a, const Ref& b) noexcept { return a.get() == b.get(); }

bool same_fields(const FunctionFields& a, const FunctionFields& b) noexcept {
  return same_object(a.func, b.func) && same_object(a.code, b.code) && same_object(a.defaults, b.defaults) &&
         same_object(a.kwdefaults, b.kwdefaults) && same_object(a.dict, b.dict);
}

bool same_objects(const std::vector<Ref>& a, const std::vector<Ref>& b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_object(a[i], b[i])) return false;
  }
  return true;
}

// Whether two readings of one callable found the same objects everywhere: then everything
// binding uses is the same, since each object a snapshot holds stays alive and unchanged
// (its dicts watched), and the rest is worked out from them.
bool same_reading(const FunctionSnapshot& a, const FunctionSnapshot& b) noexcept {
  if (a.source != b.source || !same_fields(a.head, b.head) || a.links.size() != b.links.size()) return false;
  for (std::size_t i = 0; i < a.links.size(); ++i) {
    if (!same_fields(a.links[i], b.links[i])) return false;
  }
  return same_objects(a.deciding, b.deciding) && same_objects(a.kwonly_defaults, b.kwonly_defaults);
}

// Whether every field of the function that `f` was read from is still the object read.
bool fields_unchanged(const FunctionFields& f) noexcept {
  auto* fn = reinterpret_cast<PyFunctionObject*>(f.func.get());
  return load_field(fn->func_code) == f.code.get() && load_field(fn->func_defaults) == f.defaults.get() &&
         load_field(fn->func_kwdefaults) == f.kwdefaults.get() && load_field(fn->func_dict) == f.dict.get();
}

// The end of a chain that inspect alone can read: `last` (the object it ended at) is kept as one
// of the objects that decided so.
void leave_to_inspect(FunctionSnapshot* snap, Ref last) {
  snap->deciding.push_back(std::move(last));
  snap->source = SignatureSource::Inspect;
}

// Follows the decorated callable's __wrapped__ chain as inspect.signature does (inspect.unwrap,
// stopping at an object with a __signature__ or at a bound method), and decides where the
// signature comes from. A Python function's attributes of these names are its dict's entries,
// read as such and watched; any other object of the chain is asked for them as inspect asks
// (hasattr, getattr), and kept by identity, not watched. The function where the chain ends is
// the end function; an end that is not a Python function is inspect's to read.
int follow_chain(FunctionSnapshot* snap, PyObject* func, int watcher) noexcept {
  return guarded(-1, [&]() -> int {
    const std::size_t limit = static_cast<std::size_t>(std::max(Py_GetRecursionLimit(), 1));
    // Every object of the chain so far (each kept alive by the snapshot), for inspect.unwrap's
    // refusal of a loop and of a chain as long as the recursion limit.
    std::vector<PyObject*> seen{func};
    Ref current = Ref::add(func);
    if (!PyFunction_Check(func) && (!PyCallable_Check(func) || PyMethod_Check(func))) {
      leave_to_inspect(snap, std::move(current));  // inspect refuses it, or reads a bound method
      return 0;
    }
    for (;;) {
      PyObject* cur = current.get();
      Ref next;
      if (PyFunction_Check(cur)) {
        FunctionFields* fields = &snap->head;
        if (cur != func) {
          snap->links.emplace_back();
          fields = &snap->links.back();
        }
        read_fields(cur, fields);
        DictReading r;
        if (fields->dict && read_function_dict(fields->dict.get(), watcher, snap, &r) < 0) return -1;
        if (!r.wrapped || r.has_signature) {
          // The end function. inspect takes a __signature__ that is not None, then a
          // __partialmethod__, then a true __text_signature__, and only then the code.
          if (r.signature && r.signature.get() != Py_None) {
            const int is_sig = is_signature_object(r.signature.get());
            if (is_sig < 0) return -1;
            snap->source = is_sig ? SignatureSource::Explicit : SignatureSource::Inspect;
            if (is_sig) snap->signature.store(Py_NewRef(r.signature.get()), std::memory_order_relaxed);
          } else if (r.partialmethod || text_signature_counts(r.text_signature.get())) {
            snap->source = SignatureSource::Inspect;
          } else {
            snap->source = SignatureSource::Code;
          }
          // What made the decision, when it was not the code: a reading that finds the same
          // objects decides the same.
          if (snap->source == SignatureSource::Explicit) {
            snap->deciding.push_back(std::move(r.signature));
          } else if (snap->source == SignatureSource::Inspect) {
            snap->deciding.push_back(std::move(r.signature));
            snap->deciding.push_back(std::move(r.partialmethod));
            snap->deciding.push_back(std::move(r.text_signature));
          }
          return 0;
        }
        next = std::move(r.wrapped);
      } else {
        // Not a Python function: a type or a bound method ends the chain, as does an object
        // without __wrapped__ or with a __signature__.
        if (PyType_Check(cur) || PyMethod_Check(cur)) {
          leave_to_inspect(snap, std::move(current));
          return 0;
        }
        PyObject* raw = nullptr;
        // CAUTION: attribute lookups of an object that is not a function may run its code, as
        // inspect's own lookups of these names do.
        if (PyObject_GetOptionalAttrString(cur, "__wrapped__", &raw) < 0) return -1;
        next = Ref::adopt(raw);
        if (!next) {
          leave_to_inspect(snap, std::move(current));
          return 0;
        }
        const int has_signature = PyObject_GetOptionalAttrString(cur, "__signature__", &raw);
        if (has_signature < 0) return -1;
        Ref signature = Ref::adopt(raw);
        if (has_signature > 0) {
          leave_to_inspect(snap, std::move(current));
          return 0;
        }
        snap->deciding.push_back(std::move(current));
      }
      // inspect.unwrap refuses a loop, and a chain as long as the recursion limit; it says so.
      if (seen.size() >= limit || std::find(seen.begin(), seen.end(), next.get()) != seen.end()) {
        leave_to_inspect(snap, std::move(next));
        return 0;
      }
      seen.push_back(next.get());
      current = std::move(next);
    }
  });
}

}  // namespace

FunctionSnapshot::~FunctionSnapshot() {
  Py_XDECREF(signature.load(std::memory_order_relaxed));
  // One replaced snapshot after the other: each is freed with nothing older left in it.
  std::unique_ptr<FunctionSnapshot> next = std::move(older);
  while (next) {
    std::unique_ptr<FunctionSnapshot> after = std::move(next->older);
    next.reset();
    next = std::move(after);
  }
}

int FunctionSnapshot::traverse(visitproc visit, void* arg) const noexcept {
  const auto fields = [&](const FunctionFields& f) -> int {
    Py_VISIT(f.func.get());
    Py_VISIT(f.code.get());
    Py_VISIT(f.defaults.get());
    Py_VISIT(f.kwdefaults.get());
    Py_VISIT(f.dict.get());
    return 0;
  };
  for (const FunctionSnapshot* s = this; s != nullptr; s = s->older.get()) {
    if (int r = fields(s->head)) return r;
    for (const FunctionFields& f : s->links) {
      if (int r = fields(f)) return r;
    }
    for (const Ref& r : s->deciding) Py_VISIT(r.get());
    for (const Ref& r : s->kwonly_defaults) Py_VISIT(r.get());
    Py_VISIT(s->checked.code.get());
    Py_VISIT(s->checked.varnames.get());
    Py_VISIT(s->shape.get());
    Py_VISIT(s->signature.load(std::memory_order_acquire));
  }
  return 0;
}

std::unique_ptr<FunctionSnapshot> snapshot_callable(PyObject* func, PyObject* method_name,
                                                     const FunctionSnapshot* previous) noexcept {
  return guarded(std::unique_ptr<FunctionSnapshot>(), [&]() -> std::unique_ptr<FunctionSnapshot> {
    auto snap = std::make_unique<FunctionSnapshot>();
    const int watcher = dict_watcher();
    if (watcher == kWatcherError) return nullptr;
    snap->watched = watcher >= 0;
    snap->watch_interp = current_interpreter();
    // Counted before anything is read: a change that races with the reads moves the count past
    // this value (a change runs the watcher first and then changes the dict, both inside the
    // dict's critical section, in which the reads run too), and the next call reads again.
    const std::uint64_t epoch = g_watched_dict_changes.load(std::memory_order_acquire);
    if (follow_chain(snap.get(), func, watcher) < 0) return nullptr;
    if (snap->source == SignatureSource::Code) {
      const FunctionFields& end = snap->end();
      if (previous != nullptr && previous->direct() && previous->checked.code.get() == end.code.get()) {
        // The same code object as the snapshot this one replaces (its defaults changed, say):
        // what was worked out from it, and the keys' shape, are the same too.
        const CheckedCode& known = previous->checked;
        snap->checked.code = Ref::add(known.code.get());
        snap->checked.varnames = Ref::add(known.varnames.get());
        snap->checked.order = known.order;
        snap->checked.name_lanes = known.name_lanes;
        snap->checked.self_only = known.self_only;
        snap->checked.positional_only_params = known.positional_only_params;
        snap->shape = Ref::add(previous->shape.get());
        snap->method_lane = previous->method_lane;
      } else {
        const int plain = check_code(end.code.get(), &snap->checked);
        if (plain < 0) return nullptr;
        if (plain == 0) snap->checked = CheckedCode();
      }
      if (read_kwonly_defaults(end, watcher, snap.get()) < 0) return nullptr;
      if (snap->direct() && !snap->shape) {
        const CheckedCode& cc = snap->checked;
        std::vector<KeyItem> items;
        items.reserve(cc.order.size());
        for (std::uint16_t i : cc.order) items.push_back(KeyItem{PyTuple_GET_ITEM(cc.varnames.get(), i), nullptr});
        snap->shape = make_shape(method_name, items.data(), items.size());
        if (!snap->shape) return nullptr;
        snap->method_lane = method_name_lane(method_name);
        if (snap->method_lane == 0 && PyErr_Occurred()) return nullptr;
      }
    }
    snap->epoch.store(epoch, std::memory_order_relaxed);
    snap->plain = snap->head.func && snap->links.empty() && !snap->uses_epoch;
    snap->plain_self_only = snap->plain && snap->direct() && snap->checked.self_only;
    if (snap->direct() && snap->checked.positional_only_params && !snap->checked.self_only &&
        !snap->checked.order.empty() && snap->checked.order.size() <= kQuietKeyItems && snap->method_lane != 0 &&
        pending_keys_usable()) {
      const CheckedCode& cc = snap->checked;
      PyObject* defaults = snap->end().defaults.get();
      const Py_ssize_t argcount = reinterpret_cast<PyCodeObject*>(cc.code.get())->co_argcount;
      const Py_ssize_t first_default = argcount - (defaults ? PyTuple_GET_SIZE(defaults) : 0);
      if (first_default >= 0) {
        snap->quick_positional = true;
        snap->quick_argcount = argcount;
        snap->quick_first_default = first_default;
        for (std::size_t k = 0; k < cc.order.size(); ++k) {
          const Py_ssize_t i = cc.order[k];
          Py_hash_t hv;
          if (i >= first_default && quiet_value_hash(PyTuple_GET_ITEM(defaults, i - first_default), &hv)) {
            snap->quick_default_bits |= std::uint32_t{1} << k;
            snap->quick_default_pairs[k] = detail::pair_hash(cc.name_lanes[k], hv);
          }
        }
      }
    }
    return snap;
  });
}

std::unique_ptr<FunctionSnapshot> unread_snapshot() noexcept {
  return guarded(std::unique_ptr<FunctionSnapshot>(), [] {
    auto snap = std::make_unique<FunctionSnapshot>();
    // Matches nothing: the first call reads the callable.
    snap->uses_epoch = true;
    snap->watched = false;
    return snap;
  });
}

bool snapshot_matches(const FunctionSnapshot& snap) noexcept {
  if (snap.head.func && !fields_unchanged(snap.head)) return false;
  for (const FunctionFields& f : snap.links) {
    if (!fields_unchanged(f)) return false;
  }
  if (!snap.uses_epoch) return true;
  // A dict watched by another interpreter's watcher: its changes here reach nobody.
  return snap.watched &&
         g_watched_dict_changes.load(std::memory_order_acquire) == snap.epoch.load(std::memory_order_acquire) &&
         snap.watch_interp == current_interpreter();
}

// The slow path of current_snapshot, after `snap` was found not to match: out of line, so that
// its locals stay off the C stack of the cached call that asks.
[[gnu::noinline]] const FunctionSnapshot* renew_snapshot(std::atomic<FunctionSnapshot*>& slot, FunctionSnapshot* snap,
                                                         PyObject* func, PyObject* method_name) noexcept {
  do {
    std::unique_ptr<FunctionSnapshot> fresh = snapshot_callable(func, method_name, snap);
    if (!fresh) return nullptr;
    if (same_reading(*snap, *fresh)) {
      // Only the count of changes moved (a change to some dict that binding does not look at, or
      // to another function's), or nothing is watched: the snapshot still holds. Its count is
      // brought up to date, never backwards (two calls may do this at once).
      if (snap->watched && snap->watch_interp == fresh->watch_interp) {
        const std::uint64_t epoch = fresh->epoch.load(std::memory_order_relaxed);
        std::uint64_t seen = snap->epoch.load(std::memory_order_relaxed);
        while (seen < epoch && !snap->epoch.compare_exchange_weak(seen, epoch, std::memory_order_release,
                                                                  std::memory_order_relaxed)) {
        }
        return snap;
      }
      // Unwatched either way: every call reads again, and nothing is added for it.
      if (!fresh->watched) return snap;
    }
    fresh->older.reset(snap);
    // Published, its shape goes into the keys of every instance, as the first snapshot's did (see
    // make_decorator); the newest snapshot owns the older ones until the decorator goes. Should
    // another thread publish first, this shape (nobody else's yet) stays, immortal, unused.
    make_immortal_when_free_threaded(fresh->shape.get());
    if (slot.compare_exchange_strong(snap, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return fresh.release();
    }
    // Another thread published first; `snap` now holds its snapshot, which ours must not own.
    (void)fresh->older.release();
  } while (!snapshot_matches(*snap));
  return snap;
}


}  // namespace corvane
