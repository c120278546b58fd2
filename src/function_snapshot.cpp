// Snapshots of decorated functions: reading one, watching keyword defaults, telling whether it
// still holds, and publishing its successor.
#include "function_snapshot.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "key_parts.h"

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

// ---- snapshots -------------------------------------------------------------------------------

namespace {

// Changes to the keyword-default dicts of snapshots are counted by a dict watcher: it runs
// before every change of a watched dict, and a snapshot whose count is behind is read again. The
// count moves only when someone changes such a dict in place, which is rare, so the hot path
// only ever reads it.
//
// Dict watchers belong to an interpreter, and so do their ids: the id of our watcher in one
// interpreter may be another extension's watcher in the next, and watching a dict with it there
// would report its changes to that extension instead of to us. So each interpreter registers
// its own watcher, and keeps the id in its own state dict, which goes away with it. The count is
// one for the whole process: every interpreter's watcher moves it, so a change in one makes the
// snapshots of the others compare their defaults again, which is only ever more careful.
std::atomic<std::uint64_t> g_kwdefaults_epoch{1};
PyMutex g_dict_watcher_lock{};  // one registration at a time, in whichever interpreter
constexpr const char* kDictWatcherKey = "corvane.kwdefaults_watcher";

int on_watched_dict_event(PyDict_WatchEvent event, PyObject*, PyObject*, PyObject*) noexcept {
  // A watched dict dies only once no snapshot holds it, so its end concerns nobody.
  if (event != PyDict_EVENT_DEALLOCATED) g_kwdefaults_epoch.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

// The id of our watcher in the interpreter whose state dict is `state`, registered on first
// use; -1 when there is none, possibly with an exception set. The caller holds the lock.
int registered_dict_watcher(PyObject* state) noexcept {
  PyObject* raw = nullptr;
  int found = PyDict_GetItemStringRef(state, kDictWatcherKey, &raw);
  if (found < 0) return -1;
  if (found > 0) {
    Ref known = Ref::adopt(raw);
    long id = PyLong_Check(known.get()) ? PyLong_AsLong(known.get()) : -1;
    return id >= 0 && id <= INT_MAX ? static_cast<int>(id) : -1;
  }
  int id = PyDict_AddWatcher(on_watched_dict_event);
  if (id < 0) {
    // Every watcher of this interpreter is taken: remember that there is none to be had.
    PyErr_Clear();
    id = -1;
  }
  Ref stored = Ref::adopt(PyLong_FromLong(id));
  if (!stored || PyDict_SetItemString(state, kDictWatcherKey, stored.get()) < 0) {
    if (id >= 0) PyDict_ClearWatcher(id);
    return -1;
  }
  return id;
}

// The id of our watcher in this interpreter; -1 (with no exception) when there is none. Called
// only when a snapshot reads keyword defaults, never on a hit.
int dict_watcher() noexcept {
  // Borrowed; the interpreter keeps it until it is finalised.
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (state == nullptr) return -1;
  PyMutex_Lock(&g_dict_watcher_lock);
  int id = registered_dict_watcher(state);
  PyMutex_Unlock(&g_dict_watcher_lock);
  if (id < 0) PyErr_Clear();
  return id;
}

inline PyObject* load_field(PyObject* const& field) noexcept {
  // The interpreter's setters store these fields while holding the function's lock; a relaxed
  // load sees either the old or the new pointer, and is only ever compared, never followed.
  return static_cast<PyObject*>(_Py_atomic_load_ptr_relaxed(&field));
}

// The default of each keyword-only parameter of `snap`'s code, read from `dict` after asking the
// watcher to report changes to it; *epoch is the count of changes from before the read. 1 with
// *out filled, 0 when that cannot be done safely (no watcher, a key that is not an exact str).
// The dict is watched by this interpreter's watcher, so only calls in this interpreter may
// trust what was read (see kwdefaults_interp).
int read_kwonly_defaults(const FunctionSnapshot& snap, PyObject* dict, std::vector<Ref>* out,
                         std::uint64_t* epoch) {
  auto* co = reinterpret_cast<PyCodeObject*>(snap.code.get());
  const Py_ssize_t argcount = co->co_argcount, kwonly = co->co_kwonlyargcount;
  PyObject* varnames = snap.checked.varnames.get();
  if (!varnames || kwonly == 0) return 0;
  int watcher = dict_watcher();
  if (watcher < 0) return 0;
  std::vector<std::pair<Ref, Ref>> items;
  {
    CriticalSection cs(dict);
    if (PyDict_Watch(watcher, dict) < 0) {
      PyErr_Clear();
      return 0;
    }
    // Counted before the contents are read: a change that races with this read moves the count
    // past this value, and the next call reads the dict again.
    *epoch = g_kwdefaults_epoch.load(std::memory_order_acquire);
    items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k)) return 0;
      items.emplace_back(Ref::add(k), Ref::add(v));
    }
  }
  out->clear();
  out->resize(static_cast<std::size_t>(kwonly));
  for (Py_ssize_t i = 0; i < kwonly; ++i) {
    PyObject* pname = PyTuple_GET_ITEM(varnames, argcount + i);
    for (auto& [k, v] : items) {
      if (k.get() == pname || PyUnicode_Equal(k.get(), pname) == 1) {
        (*out)[static_cast<std::size_t>(i)] = Ref::add(v.get());
        break;
      }
    }
  }
  return 1;
}

}  // namespace

std::unique_ptr<FunctionSnapshot> snapshot_function(PyObject* func, PyObject* method_name) noexcept {
  return guarded(std::unique_ptr<FunctionSnapshot>(), [&]() -> std::unique_ptr<FunctionSnapshot> {
    auto* f = reinterpret_cast<PyFunctionObject*>(func);
    auto snap = std::make_unique<FunctionSnapshot>();
    {
      // The fields are read together; another thread may be assigning them.
      CriticalSection cs(func);
      snap->code = Ref::add(f->func_code);
      snap->defaults = Ref::add(f->func_defaults);
      snap->kwdefaults = Ref::add(f->func_kwdefaults);
      snap->dict = Ref::add(f->func_dict);
    }
    int plain = check_code(snap->code.get(), &snap->checked);
    if (plain < 0) {
      // A code object we cannot work out is bound by inspect, which reports its own errors.
      PyErr_Clear();
      snap->checked = CheckedCode();
    } else if (plain == 0) {
      snap->checked = CheckedCode();
    } else {
      if (snap->kwdefaults) {
        std::uint64_t epoch = 0;
        snap->kwdefaults_read = read_kwonly_defaults(*snap, snap->kwdefaults.get(), &snap->kwonly_defaults, &epoch) == 1;
        snap->kwdefaults_epoch.store(epoch, std::memory_order_relaxed);
        snap->kwdefaults_interp = current_interpreter();
      }
      const CheckedCode& cc = snap->checked;
      std::vector<KeyItem> items;
      items.reserve(cc.order.size());
      for (std::uint16_t i : cc.order) items.push_back(KeyItem{PyTuple_GET_ITEM(cc.varnames.get(), i), nullptr});
      snap->shape = make_shape(method_name, items.data(), items.size());
      if (!snap->shape) return nullptr;
      snap->method_lane = method_name_lane(method_name);
      if (snap->method_lane == 0 && PyErr_Occurred()) return nullptr;
    }
    return snap;
  });
}

// Whether every field of `func` that a snapshot holds is still the snapshot's object.
static bool fields_unchanged(const FunctionSnapshot& snap, PyObject* func) noexcept {
  auto* f = reinterpret_cast<PyFunctionObject*>(func);
  return load_field(f->func_code) == snap.code.get() && load_field(f->func_defaults) == snap.defaults.get() &&
         load_field(f->func_kwdefaults) == snap.kwdefaults.get() && load_field(f->func_dict) == snap.dict.get();
}

bool snapshot_matches(const FunctionSnapshot& snap, PyObject* func) noexcept {
  if (!fields_unchanged(snap, func)) return false;
  return !snap.kwdefaults_read ||
         g_kwdefaults_epoch.load(std::memory_order_acquire) == snap.kwdefaults_epoch.load(std::memory_order_acquire);
}

int snapshot_refresh(FunctionSnapshot& snap, PyObject* func) noexcept {
  if (!snap.kwdefaults_read) return 0;
  // Another interpreter's snapshot: its dict is watched with that interpreter's watcher, not
  // this one's, so it is read again here.
  if (snap.kwdefaults_interp != current_interpreter()) return 0;
  // Only the count may have moved: every field must still be the snapshot's.
  if (!fields_unchanged(snap, func)) return 0;
  return guarded(-1, [&]() -> int {
    std::vector<Ref> now;
    std::uint64_t epoch = 0;
    if (read_kwonly_defaults(snap, snap.kwdefaults.get(), &now, &epoch) != 1) return 0;
    // The snapshot's own references keep its defaults alive, so equal pointers are the same
    // objects.
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (now[i].get() != snap.kwonly_defaults[i].get()) return 0;
    }
    // Never backwards: two calls may refresh at once.
    std::uint64_t seen = snap.kwdefaults_epoch.load(std::memory_order_relaxed);
    while (seen < epoch &&
           !snap.kwdefaults_epoch.compare_exchange_weak(seen, epoch, std::memory_order_release,
                                                        std::memory_order_relaxed)) {
    }
    return 1;
  });
}

bool snapshot_plain(const FunctionSnapshot& snap) noexcept {
  // Annotations play no part: neither this binding nor inspect's (as we ask for it) reads them.
  if (!snap.checked.code) return false;
  // Attributes in the function's __dict__ (__wrapped__, __signature__, __text_signature__, ...)
  // change what inspect does. The dict is the snapshot's own reference; its size is read
  // atomically by the interpreter's macro in a free-threaded build.
  return !snap.dict || PyDict_GET_SIZE(snap.dict.get()) == 0;
}

namespace {

// The slow path of current_snapshot, after `snap` was found not to match: out of line, so that
// its locals stay off the C stack of the cached call that asks.
[[gnu::noinline]] const FunctionSnapshot* renew_snapshot(std::atomic<FunctionSnapshot*>& slot, FunctionSnapshot* snap,
                                                         PyObject* func, PyObject* method_name, bool* failed) noexcept {
  do {
    // A change to some other function's keyword defaults moves the shared count; this snapshot
    // then only needs its count brought up to date, not a successor.
    const int refreshed = snapshot_refresh(*snap, func);
    if (refreshed < 0) {
      *failed = true;
      return nullptr;
    }
    if (refreshed > 0) continue;
    std::unique_ptr<FunctionSnapshot> fresh = snapshot_function(func, method_name);
    if (!fresh) {
      *failed = true;
      return nullptr;
    }
    fresh->older.reset(snap);
    if (slot.compare_exchange_strong(snap, fresh.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      return fresh.release();
    }
    // Another thread published first; `snap` now holds its snapshot, which ours must not own.
    (void)fresh->older.release();
  } while (!snapshot_matches(*snap, func));
  return snap;
}

}  // namespace

const FunctionSnapshot* current_snapshot(std::atomic<FunctionSnapshot*>& slot, PyObject* func,
                                         PyObject* method_name, bool* failed) noexcept {
  *failed = false;
  FunctionSnapshot* snap = slot.load(std::memory_order_acquire);
  if (snap == nullptr || snapshot_matches(*snap, func)) return snap;
  return renew_snapshot(slot, snap, func, method_name, failed);
}

}  // namespace corvane
