// The decorator classes, CorvaneDecorator with its descriptor slots, the function's attributes it
// carries and the reductions of both (pickling), and the cached call.
//
// The road of one call, `obj.method(args)`: three entries, each of which either serves a hit
// that changes nothing at once or hands the call on to the store's two steps in
// corvane_base.cpp (begin_call before the body, finish_call after it).
//
//   decorator_vectorcall   the entry. A method taking only `self`, called with the instance
//     alone (class deriving CorvaneBase directly, plain function unchanged): its prepared key,
//     found by identity (serve_identical_hit), the hit served here. Positional arguments alone:
//     quiet_call. Anything else, and a miss: cached_call.
//   quiet_call / quiet_start   positional arguments of a method whose function is as it was read:
//     where every value hashes without running code, the key is made on the stack, one quiet
//     look serves a hit (serve_view_hit), and a miss goes to begin_call with what that look found.
//     Otherwise cached_call.
//   cached_call   every check in full (the instance, the function as it is now), the key (the
//     prepared one, or bound and hashed by start_bound_call, which may run Python code with no
//     hold on the store), then begin_call.
//
// Both hit entries go through serve_quiet_hit: under one shared use (none is taken under the
// interpreter lock), the key found without running Python code, valid with a value, and no edge
// left to record for the thread's running call. begin_call looks again only where that look could
// not tell. Then:
//   begin_call    under one shared hold, a hit that changes nothing is served; otherwise, with the
//     store held exclusively (the same hold turned exclusive where it can be), the key is
//     interned, the tracking caller's edge recorded, the key registered, and either the value
//     served or the call's frame pushed, with a serial that names it. Either hold waits for
//     another thread's; a call made under this thread's own hold meets the conflict error here;
//   run_body      the body, with no hold on the store, so that it may use this instance's cache;
//     the only frame of ours on the C stack while it runs (every entry tail-calls it);
//   finish_call   waits for the store if another thread holds it, settles the key unless a
//     change overtook the computation, stores the result when the key is valid, and takes the
//     call's own frame off (found by its serial: greenlets sharing a thread interleave frames).
#include "decorator.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "corvane_base.h"
#include "arguments.h"
#include "module_state.h"

namespace corvane {

// ---- options objects -------------------------------------------------------------------------

namespace {

const char* const kOptionNames[] = {"use_cache", "dependencies", "track_runtime_dependencies",
                                    "serialisable", "travels"};

// Reads the `dependencies` list item by item, each read inside the list's critical section, so
// a list changed meanwhile is read safely: the walk ends early when it shrinks and never reads
// items appended after it began.
int parse_dependencies(PyObject* deps, std::vector<DependencyEntry>* out) {
  if (!PyList_Check(deps)) {
    raise_not_instance(deps, "list");
    return -1;
  }
  Py_ssize_t initial = PyList_GET_SIZE(deps);
  for (Py_ssize_t i = 0;; ++i) {
    Ref item;
    {
      CriticalSection cs(deps);
      Py_ssize_t now = PyList_GET_SIZE(deps);
      if (i >= std::min(now, initial)) break;
      item = Ref::add(PyList_GET_ITEM(deps, i));
    }
    PyObject* it = item.get();
    DependencyEntry e;
    if (PyTuple_Check(it) && PyTuple_GET_SIZE(it) == 2) {
      PyObject* name = PyTuple_GET_ITEM(it, 0);
      PyObject* kwargs = PyTuple_GET_ITEM(it, 1);
      if (!PyUnicode_Check(name)) {
        raise_not_instance(name, "str");
        return -1;
      }
      if (!PyDict_Check(kwargs)) {
        raise_not_instance(kwargs, "dict");
        return -1;
      }
      e.name = convert_text(name, nullptr);
      if (!e.name) return -1;
      e.kwargs = Ref::add(kwargs);
    } else if (PyUnicode_Check(it)) {
      e.name = convert_text(it, nullptr);
      if (!e.name) return -1;
      e.kwargs = Ref::adopt(PyDict_New());
      if (!e.kwargs) return -1;
    } else {
      PyErr_SetString(PyExc_ValueError, "Dependency must be a tuple (str, dict) or a str");
      return -1;
    }
    out->push_back(std::move(e));
  }
  return 0;
}

// An options object of `type` from the four options as bound (nullptr where left out): the
// defaults are those of automagically_corvaned when `automagic`, else those of corvaned. With
// DependencySource::Discovered, `dependencies` must be a list (the constructor's None, "discover
// them", means nothing there).
PyObject* build_options(PyTypeObject* type, PyObject* const a[5], bool automagic, bool discovered) {
  bool use_cache = true, track = automagic, serialisable = false, travels = true;
  if (a[0] && convert_bool(a[0], "use_cache", &use_cache) < 0) return nullptr;
  if (a[2] && convert_bool(a[2], "track_runtime_dependencies", &track) < 0) return nullptr;
  if (a[3] && convert_bool(a[3], "serialisable", &serialisable) < 0) return nullptr;
  if (a[4] && convert_bool(a[4], "travels", &travels) < 0) return nullptr;
  std::vector<DependencyEntry> deps;
  DependencySource source = automagic ? DependencySource::Discover : DependencySource::Declared;
  if (discovered || (a[1] && a[1] != Py_None)) {
    if (parse_dependencies(a[1], &deps) < 0) return nullptr;
    source = discovered ? DependencySource::Discovered : DependencySource::Declared;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* o = reinterpret_cast<OptionsObject*>(self);
  o->use_cache = use_cache;
  o->track_runtime_dependencies = track;
  o->serialisable = serialisable;
  o->travels = travels;
  o->source = source;
  new (&o->dependencies) std::vector<DependencyEntry>(std::move(deps));
  return self;
}

template <bool Automagic>
PyObject* options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Signature sig{Automagic ? "automagically_corvaned.__new__" : "corvaned.__new__",
                               "cls", kOptionNames, 5, 0, false};
    PyObject* a[5];
    Ref extra, keep;
    if (bind_tuple(sig, args, kwargs, a, &extra, &keep) < 0) return nullptr;
    return build_options(type, a, Automagic, false);
  });
}

// The arguments that make these options again: (use_cache, dependencies, track_runtime_dependencies,
// serialisable), `dependencies` None or a list of names and (name, dict) pairs, and travels=False
// after them where it is given.
Ref options_arguments(bool use_cache, PyObject* dependencies, bool track, bool serialisable, bool travels) {
  if (travels) {
    return Ref::adopt(PyTuple_Pack(4, use_cache ? Py_True : Py_False, dependencies, track ? Py_True : Py_False,
                                   serialisable ? Py_True : Py_False));
  }
  return Ref::adopt(PyTuple_Pack(5, use_cache ? Py_True : Py_False, dependencies, track ? Py_True : Py_False,
                                 serialisable ? Py_True : Py_False, Py_False));
}

// A dependency as the constructor takes it: the name alone where it has no keyword arguments,
// else (name, kwargs).
Ref dependency_item(PyObject* name, Ref&& kwargs) {
  if (PyDict_GET_SIZE(kwargs.get()) == 0) return Ref::add(name);
  return Ref::adopt(PyTuple_Pack(2, name, kwargs.get()));
}

// An attribute of the module that made `type`.
PyObject* corvane_module_attr(PyTypeObject* type, const char* name) {
  PyObject* module = PyType_GetModuleByDef(type, corvane_module_def());  // borrowed
  if (module == nullptr) return nullptr;
  return PyObject_GetAttrString(module, name);
}

// `(type(self), (use_cache, dependencies, track_runtime_dependencies, serialisable))`, with
// None for dependencies still to discover and a list of the entries otherwise (each keyword dict a
// copy, read now); options with dependencies found already reduce through corvane._as_discovered.
PyObject* options_reduce(PyObject* self, PyObject* /*unused*/) noexcept {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto* o = reinterpret_cast<OptionsObject*>(self);
    Ref deps;
    if (o->source == DependencySource::Discover) {
      deps = Ref::add(Py_None);
    } else {
      deps = Ref::adopt(PyList_New(0));
      if (!deps) return nullptr;
      for (const DependencyEntry& e : o->dependencies) {
        Ref kwargs = Ref::adopt(PyDict_Copy(e.kwargs.get()));
        if (!kwargs) return nullptr;
        Ref item = dependency_item(e.name.get(), std::move(kwargs));
        if (!item || PyList_Append(deps.get(), item.get()) < 0) return nullptr;
      }
    }
    Ref args =
        options_arguments(o->use_cache, deps.get(), o->track_runtime_dependencies, o->serialisable, o->travels);
    if (!args) return nullptr;
    Ref make = o->source == DependencySource::Discovered ? Ref::adopt(corvane_module_attr(Py_TYPE(self), "_as_discovered"))
                                                         : Ref::add(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    if (!make) return nullptr;
    return PyTuple_Pack(2, make.get(), args.get());
  });
}

}  // namespace

namespace {

// Options of automagically_corvaned (of `state`'s module) whose dependencies count as found.
PyObject* discovered_options(ModuleState* state, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4 && nargs != 5) {
    PyErr_Format(PyExc_TypeError, "_as_discovered() takes 4 or 5 positional arguments (%zd given)", nargs);
    return nullptr;
  }
  PyTypeObject* type = state->automagic;
  if (type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the corvane module is gone");
    return nullptr;
  }
  PyObject* const a[5] = {args[0], args[1], args[2], args[3], nargs == 5 ? args[4] : nullptr};
  return build_options(type, a, true, true);
}

}  // namespace

PyObject* as_discovered(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return discovered_options(state_of_module(module), args, nargs); });
}

namespace {

void options_dealloc(PyObject* self) noexcept {
  PyTypeObject* tp = Py_TYPE(self);
  auto* o = reinterpret_cast<OptionsObject*>(self);
  PyObject_GC_UnTrack(self);
  // Move the entries out first: releasing a keyword dict may run arbitrary finalizers.
  std::vector<DependencyEntry> deps = std::move(o->dependencies);
  o->dependencies.~vector();
  deps.clear();
  tp->tp_free(self);
  Py_DECREF(tp);
}

// The collector sees the options' type (and so its module) and the dependencies' keyword dicts.
int options_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  for (const DependencyEntry& e : reinterpret_cast<OptionsObject*>(self)->dependencies) Py_VISIT(e.kwargs.get());
  return 0;
}

PyObject* make_decorator(OptionsObject* opts, PyObject* func);

template <bool Automagic>
PyObject* options_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  static const char* const names[] = {"func"};
  static const Signature sig{Automagic ? "automagically_corvaned.__call__" : "corvaned.__call__",
                             "self", names, 1, 1, false};
  PyObject* a[1];
  Ref extra, keep;
  if (bind_tuple(sig, args, kwargs, a, &extra, &keep) < 0) return nullptr;
  return make_decorator(reinterpret_cast<OptionsObject*>(self), a[0]);
}

// ---- CorvaneDecorator ------------------------------------------------------------------------

PyObject* decorator_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) noexcept;

// In a free-threaded build every call of a decorated method passes through its decorator: the
// bound method made for `obj.method` holds a reference to it, and so does the interpreter while
// it calls one. Counted normally, all threads would meet on the decorator's shared reference
// count. So there, a decorator is immortal from the moment it is made, before any other thread
// can see it: its reference count is never written again, and it (with its function and keys)
// is never freed, even when its class is. With the interpreter lock, decorators are counted and
// freed as usual.
void make_immortal([[maybe_unused]] PyObject* op) noexcept {
#ifdef Py_GIL_DISABLED
  // Never freed, so out of the cycle collector: what it holds is alive for as long as it is.
  PyObject_GC_UnTrack(op);
  // The fields the interpreter's own immortalisation sets: no owning thread, the local count at
  // the immortal mark, nothing shared. Nobody else can hold the object yet.
  op->ob_tid = 0;
  op->ob_ref_local = UINT32_MAX;
  op->ob_ref_shared = 0;
#endif
}

// The attributes functools.update_wrapper gives a wrapper of `func`, in its order: those of
// WRAPPER_ASSIGNMENTS that func has (`name_obj` is its __name__, read already), the items of
// its __dict__, then __wrapped__. A dict of the decorator's own, so that the type's __module__
// and __doc__ stay the type's: a descriptor of those names in the type would stand for the
// type's own attribute too.
Ref wrapper_dict(PyObject* func, PyObject* name_obj) {
  static const char* const kAssigned[] = {"__module__", "__name__", "__qualname__", "__doc__", "__annotate__",
                                          "__type_params__"};
  Ref dict = Ref::adopt(PyDict_New());
  if (!dict) return Ref();
  for (const char* attr : kAssigned) {
    Ref key = Ref::adopt(PyUnicode_InternFromString(attr));
    if (!key) return Ref();
    Ref value;
    if (std::strcmp(attr, "__name__") == 0) {
      value = Ref::add(name_obj);
    } else {
      PyObject* raw = nullptr;
      if (PyObject_GetOptionalAttr(func, key.get(), &raw) < 0) return Ref();
      value = Ref::adopt(raw);
    }
    if (value && PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return Ref();
  }
  // A Python function makes its __dict__ when first asked for it, and one that has a dict is read
  // in full by every call (it might hold a __wrapped__): so its dict is read only where it has one.
  PyObject* own = nullptr;
  if (PyFunction_Check(func)) {
    CriticalSection cs(func);
    own = Py_XNewRef(reinterpret_cast<PyFunctionObject*>(func)->func_dict);
  } else if (PyObject_GetOptionalAttrString(func, "__dict__", &own) < 0) {
    return Ref();
  }
  if (Ref own_dict = Ref::adopt(own)) {
    // As update_wrapper does it: dict.update, whatever the function's __dict__ is.
    Ref update = Ref::adopt(PyUnicode_InternFromString("update"));
    if (!update) return Ref();
    Ref done = Ref::adopt(PyObject_CallMethodOneArg(dict.get(), update.get(), own_dict.get()));
    if (!done) return Ref();
  }
  if (PyDict_SetItemString(dict.get(), "__wrapped__", func) < 0) return Ref();
  return dict;
}

PyObject* make_decorator(OptionsObject* opts, PyObject* func) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // A decorator has its function's name, so nothing else would stop it: its calls would be
    // cached twice under one key, and a tracking one would depend on itself.
    if (is_decorator(func)) {
      Ref options_name = Ref::adopt(PyType_GetName(Py_TYPE(opts)));
      if (!options_name) return nullptr;
      PyErr_Format(PyExc_TypeError, "%U() cannot decorate a CorvaneDecorator: '%U' is a cached method already",
                   options_name.get(), reinterpret_cast<DecoratorObject*>(func)->name.get());
      return nullptr;
    }
    Ref name_obj = get_attr(func, "__name__");
    if (!name_obj) {
      note_undecoratable(reinterpret_cast<PyObject*>(opts), func);
      return nullptr;
    }
    Ref name = convert_text(name_obj.get(), nullptr);
    if (!name) return nullptr;

    std::vector<DependencyEntry> discovered;
    const std::vector<DependencyEntry>* entries = &opts->dependencies;
    if (opts->source == DependencySource::Discover) {
      if (discover_dependencies(func, &discovered) < 0) return nullptr;
      entries = &discovered;
    }
    std::vector<PreparedKey> keys(entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const DependencyEntry& e = (*entries)[i];
      CallKey ck;
      if (build_call_key(e.name.get(), nullptr, nullptr, e.kwargs.get(), &ck) < 0) return nullptr;
      if (keys[i].prepare(std::move(ck)) < 0) return nullptr;
    }
    // Where the function's signature comes from, read now for a Python function (any other
    // callable is read by its first call); the serialisable rule reads its parameters from it,
    // as calls will.
    std::unique_ptr<FunctionSnapshot> snap =
        PyFunction_Check(func) ? snapshot_callable(func, name.get()) : unread_snapshot();
    if (!snap) return nullptr;
    if (opts->serialisable && check_serialisable_signature(func, *snap) < 0) return nullptr;

    // The key of a call without arguments, ready for every such call.
    CallKey noargs_built;
    if (build_call_key(name.get(), nullptr, nullptr, nullptr, &noargs_built) < 0) return nullptr;
    PreparedKey noargs;
    if (noargs.prepare(std::move(noargs_built)) < 0) return nullptr;

    // Declared dependencies are checked against each class at its first computation.
    DependencyCheck* check = nullptr;
    if (opts->source == DependencySource::Declared && !keys.empty()) {
      check = make_dependency_check();
      if (check == nullptr) return nullptr;
    }
    std::unique_ptr<DependencyCheck, void (*)(DependencyCheck*)> check_owner(check, free_dependency_check);
    Ref dict = wrapper_dict(func, name_obj.get());
    if (!dict) return nullptr;

    auto pending = std::make_unique<PendingKey>();
    // The decorator belongs to the options' module (options types are never subclassed).
    ModuleState* state = state_of_type(Py_TYPE(opts));
    if (state == nullptr) return nullptr;
    PyTypeObject* type = state->decorator;
    if (type == nullptr || state->base == nullptr) {
      PyErr_SetString(PyExc_RuntimeError, "the corvane module is gone");
      return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    auto* d = reinterpret_cast<DecoratorObject*>(self);
    d->vectorcall = decorator_vectorcall;
    d->base = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(state->base)));
    d->state = state;
    new (&d->dependency_keys) std::vector<PreparedKey>(std::move(keys));
    new (&d->name) Ref(std::move(name));
    new (&d->func) Ref(Ref::add(func));
    new (&d->noargs_key) PreparedKey(std::move(noargs));
    d->noargs_pending = pending.release();
    d->noargs_key.view(d->noargs_pending);
    new (&d->snapshot) std::atomic<FunctionSnapshot*>(snap.release());
    new (&d->noargs_hint) std::atomic<KeyId>(0);
    d->use_cache = opts->use_cache;
    d->track_runtime_dependencies = opts->track_runtime_dependencies;
    d->serialisable = opts->serialisable;
    d->travels = opts->travels;
    d->dependency_check = check_owner.release();
    d->dict = dict.release();
    make_immortal(self);
    // Every key of this method on every instance holds one of these shapes; the decorator keeps
    // them (and, without the interpreter lock, is never freed).
    make_immortal_when_free_threaded(d->snapshot.load(std::memory_order_relaxed)->shape.get());
    make_immortal_when_free_threaded(d->noargs_key.shape.get());
    for (const PreparedKey& k : d->dependency_keys) make_immortal_when_free_threaded(k.shape.get());
    return self;
  });
}

void decorator_dealloc(PyObject* self) noexcept {
  PyTypeObject* tp = Py_TYPE(self);
  auto* d = reinterpret_cast<DecoratorObject*>(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(d->dict);
  std::vector<PreparedKey> keys = std::move(d->dependency_keys);
  d->dependency_keys.~vector();
  delete d->noargs_pending;
  free_dependency_check(d->dependency_check);
  d->noargs_key.~PreparedKey();
  // The newest snapshot owns the older ones.
  std::unique_ptr<FunctionSnapshot> snaps(d->snapshot.load(std::memory_order_acquire));
  d->snapshot.~atomic();
  snaps.reset();
  d->func.~Ref();
  d->name.~Ref();
  keys.clear();
  Py_CLEAR(d->base);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// With the interpreter lock, a decorator is freed when its class is, and a cycle may run through
// it: a method's __annotate__ (in its function, and so in the dict) reads the class body's
// namespace, which holds the decorator; an attribute set on the decorator may hold its class. So
// the collector sees everything the decorator owns; breaking such a cycle clears those objects,
// never the decorator, whose fields a call reads without checking. (Without the lock it is
// immortal and untracked.)
int decorator_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  auto* d = reinterpret_cast<DecoratorObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(d->base);
  Py_VISIT(d->func.get());
  Py_VISIT(d->dict);
  for (const PreparedKey& k : d->dependency_keys) {
    Py_VISIT(k.key.get());
    Py_VISIT(k.shape.get());
  }
  Py_VISIT(d->noargs_key.key.get());
  Py_VISIT(d->noargs_key.shape.get());
  if (const FunctionSnapshot* snap = d->snapshot.load(std::memory_order_acquire)) return snap->traverse(visit, arg);
  return 0;
}

// `(options, (func,))`, options being what makes such a decorator of func again: the options it
// was applied with, as corvaned(use_cache, dependencies, track_runtime_dependencies,
// serialisable) gives them, its dependencies written out from its keys. Dependencies found in the
// source travel as found, through corvane._as_discovered: the rebuilt decorator reads no source
// and, as the original, does not check them against the class.
PyObject* decorator_reduce(PyObject* self, PyObject* /*unused*/) noexcept {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto* d = reinterpret_cast<DecoratorObject*>(self);
    Ref deps;
    if (d->dependency_keys.empty()) {
      deps = Ref::add(Py_None);
    } else {
      deps = Ref::adopt(PyList_New(0));
      if (!deps) return nullptr;
      for (const PreparedKey& k : d->dependency_keys) {
        // ('name', (('keyword', value), ...)), keywords sorted, `self` left out.
        PyObject* pairs = PyTuple_GET_ITEM(k.key.get(), 1);
        Ref kwargs = Ref::adopt(PyDict_New());
        if (!kwargs) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs); ++i) {
          PyObject* pair = PyTuple_GET_ITEM(pairs, i);
          if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0) return nullptr;
        }
        Ref item = dependency_item(PyTuple_GET_ITEM(k.key.get(), 0), std::move(kwargs));
        if (!item || PyList_Append(deps.get(), item.get()) < 0) return nullptr;
      }
    }
    Ref args =
        options_arguments(d->use_cache, deps.get(), d->track_runtime_dependencies, d->serialisable, d->travels);
    if (!args) return nullptr;
    Ref options;
    if (d->dependency_keys.empty() || d->dependency_check != nullptr) {
      PyTypeObject* corvaned_type = d->state->corvaned;
      if (corvaned_type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the corvane module is gone");
        return nullptr;
      }
      options = Ref::adopt(PyObject_Call(reinterpret_cast<PyObject*>(corvaned_type), args.get(), nullptr));
    } else {
      options = Ref::adopt(discovered_options(d->state, &PyTuple_GET_ITEM(args.get(), 0), PyTuple_GET_SIZE(args.get())));
    }
    if (!options) return nullptr;
    Ref func_args = Ref::adopt(PyTuple_Pack(1, d->func.get()));
    if (!func_args) return nullptr;
    return PyTuple_Pack(2, options.get(), func_args.get());
  });
}

PyObject* decorator_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) noexcept {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  // The standard bound-method object (types.MethodType).
  return PyMethod_New(self, obj);
}

// `__get__` called explicitly: either argument may be left out, and a missing one counts as
// None (the interpreter's own wrapper of the slot refuses __get__(None, None)).
PyObject* decorator_get_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
  static const char* const names[] = {"obj", "_objtype"};
  static const Signature sig{"CorvaneDecorator.__get__", "self", names, 2, 0, false};
  PyObject* a[2];
  Ref extra;
  if (bind_vector(sig, args, nargs, kwnames, a, &extra) < 0) return nullptr;
  return decorator_descr_get(self, a[0], a[1]);
}

int decorator_descr_set(PyObject* /*self*/, PyObject* /*obj*/, PyObject* value) noexcept {
  if (value == nullptr) {
    PyErr_SetString(PyExc_NotImplementedError, "can't delete descriptor");
    return -1;
  }
  PyErr_SetString(PyExc_TypeError, "Cannot assign to decorated method");
  return -1;
}

// ---- the cached call -------------------------------------------------------------------------
//
// The rule of this path: in the steady state, a call on an instance that no other thread is
// using takes no lock and writes no memory that other instances share. Everything shared (the
// decorator, its function, the function's code, defaults and keyword defaults and the values in
// them, parameter names, the prepared and dependency keys) is only read and borrowed, kept alive
// by the decorator (itself immortal in a free-threaded build) for as long as the call runs.
// References are taken only for what the store keeps (a new key, a stored value) and for the
// value returned. The store itself is the instance's own, reached through its use guard. The
// slow paths that break the rule are marked: reading the function again after it changed
// (current_snapshot), and binding through an inspect.Signature for a callable that does not
// bind directly.
//
// The road of one call is written once, at the top of this file.

// The key of a call that binds arguments, then the store's first step. Out of line, so that the
// key's scratch space (its items, the binder's argument slots) is off the C stack by the time the
// body runs: a body that recurses into cached calls would otherwise keep it once per level.
// As begin_call: 1 with *value set (a hit), 0 with *id set (the body is to run), -1 with the
// exception set.
[[gnu::noinline]] int start_bound_call(DecoratorObject* d, BaseObject* inst, const FunctionSnapshot& snap,
                                       PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                       std::uintptr_t thread, CallTicket* ticket, Ref* value) noexcept {
  // Building the key runs Python code (binding, hashing) and touches no store.
  PendingKey key;
  if (prepare_call_key(d->name.get(), d->func.get(), snap, args, nargs, kwnames, &key) < 0) {
    note_call_binding_error(d->func.get(), d->name.get(), snap, args, nargs, kwnames);
    return -1;
  }
  const CallStart call{&key, nullptr, nullptr, d->dependency_keys.data(), d->dependency_keys.size(),
                       d->track_runtime_dependencies, thread};
  return begin_call(inst, call, ticket, value);
}

// A call that must reuse its caller's frame, where the compiler can promise it (GCC 15 and
// later; Clang's musttail asks for the caller's very signature, which run_body does not have);
// elsewhere an ordinary call, which an optimising build usually turns into a jump anyway.
#if defined(__has_cpp_attribute) && !defined(__clang__)
#if __has_cpp_attribute(gnu::musttail)
#define CORVANE_MUSTTAIL [[gnu::musttail]]
#endif
#endif
#ifndef CORVANE_MUSTTAIL
#define CORVANE_MUSTTAIL
#endif

// Before the body of a method that declares dependencies: they are checked against the
// instance's class at its first computation there (check_declared_dependencies). True when that
// raised (a warning turned into an error), which then ends the call as if the body had raised it:
// the frame is popped, and the caller returns nullptr. Kept out of run_body, whose frame stays
// on the C stack while the body runs.
[[gnu::noinline]] bool declared_dependencies_refused(DecoratorObject* d, PyObject* instance, CallTicket ticket,
                                                     std::uintptr_t thread) noexcept {
  if (check_declared_dependencies(d, d->dependency_check, instance) == 0) return false;
  Ref ended = finish_call(reinterpret_cast<BaseObject*>(instance), ticket, Ref(), d->use_cache, thread);
  return true;
}

// Steps 5 and 6: the body, then the finishing step. This is the only frame of corvane's that
// stays on the C stack while the body runs (decorator_vectorcall tail-calls it), so it is kept
// small: a body that recurses into cached calls pays it once per level.
[[gnu::noinline]] PyObject* run_body(DecoratorObject* d, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                                     CallTicket ticket, std::uintptr_t thread) noexcept {
  auto* inst = reinterpret_cast<BaseObject*>(args[0]);
  // The function runs with no hold on the store, so it may use this instance's cache.
  PyObject* func = d->func.get();
  // Straight through the function's own vectorcall where it has one (a plain function always
  // does), saving the generic call's frame per level.
  vectorcallfunc call = PyVectorcall_Function(func);
  Ref result = Ref::adopt(call != nullptr ? call(func, args, nargsf, kwnames)
                                          : PyObject_Vectorcall(func, args, nargsf, kwnames));
  return finish_call(inst, ticket, std::move(result), d->use_cache, thread).release();
}

// Every call but a hit of a method taking only `self`, called with the instance alone: the
// checks in full, the key, the store's first step, and the body.
[[gnu::noinline]] PyObject* cached_call(PyObject* callable, PyObject* const* args, size_t nargsf,
                                        PyObject* kwnames) noexcept {
  auto* d = reinterpret_cast<DecoratorObject*>(callable);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs == 0) {
    PyErr_SetString(PyExc_ValueError, "corvaned can only be used as an instance method decorator");
    return nullptr;
  }
  PyTypeObject* base = d->base;
  PyTypeObject* type = Py_TYPE(args[0]);
  // A class deriving CorvaneBase directly is the common case; anything else asks the type.
  if (type->tp_base != base && !PyType_IsSubtype(type, base)) {
    PyErr_SetString(PyExc_TypeError, "The decorated method's class must inherit from CorvaneBase");
    return nullptr;
  }
  auto* inst = reinterpret_cast<BaseObject*>(args[0]);
  const std::uintptr_t thread = current_thread_key();

  CallTicket body_ticket;
  {
    // Scoped, so that no local whose address another call saw is live at the tail call below.
    const FunctionSnapshot* snap = current_snapshot(d->snapshot, d->func.get(), d->name.get());
    if (snap == nullptr) return nullptr;
    CallTicket ticket{0, 0};
    Ref value;
    int begun;
    if (snap->direct() && snap->checked.self_only && nargs == 1 &&
        (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) {
      // A method taking only `self`, called with the instance alone: its key is always (name, ()),
      // prepared when the decorator was applied, and found by identity.
      const CallStart call{d->noargs_pending, &d->noargs_hint, nullptr, d->dependency_keys.data(),
                           d->dependency_keys.size(), d->track_runtime_dependencies, thread};
      begun = begin_call(inst, call, &ticket, &value);
    } else {
      begun = start_bound_call(d, inst, *snap, args, nargs, kwnames, thread, &ticket, &value);
    }
    if (begun != 0) return value.release();  // a hit, or nullptr with the exception set
    body_ticket = ticket;
  }
  if (d->dependency_check != nullptr && declared_dependencies_refused(d, args[0], body_ticket, thread)) return nullptr;
  // A tail call: this frame is gone while the body runs.
  CORVANE_MUSTTAIL return run_body(d, args, nargsf, kwnames, body_ticket, thread);
}

// What quiet_start hands back besides a value: the body is to run, or the key could not be made
// quietly (cached_call takes the call).
char run_body_tag, not_quiet_tag;
PyObject* const kRunBody = reinterpret_cast<PyObject*>(&run_body_tag);
PyObject* const kNotQuiet = reinterpret_cast<PyObject*>(&not_quiet_tag);

// The key made on the stack straight from the arguments (quiet_positional_key), a hit served
// from it at once, and otherwise the store's first step, which goes on from what that look found
// (one look at the store for a miss). Out of line, so that the key's room is off the C stack by
// the time the body runs. The value of a hit, nullptr with the exception set, kRunBody with
// *ticket and *thread set, or kNotQuiet.
[[gnu::noinline]] PyObject* quiet_start(DecoratorObject* d, const FunctionSnapshot& snap, PyObject* const* args,
                                        Py_ssize_t nargs, CallTicket* ticket, std::uintptr_t* thread) noexcept {
  KeyItem items[kQuietKeyItems];
  KeyView key;
  if (!quiet_positional_key(snap, d->name.get(), args, nargs, items, &key)) return kNotQuiet;
  auto* inst = reinterpret_cast<BaseObject*>(args[0]);
  QuietLook look;
  if (PyObject* hit = serve_view_hit(inst, key, &look)) return hit;
  *thread = current_thread_key();
  const CallStart call{&key, nullptr, &look, d->dependency_keys.data(), d->dependency_keys.size(),
                       d->track_runtime_dependencies, *thread};
  Ref value;
  const int begun = begin_call(inst, call, ticket, &value);
  return begun == 0 ? kRunBody : value.release();
}

// A call with positional arguments alone (at least one besides the instance) of a method with
// only positional-or-keyword parameters, whose class derives CorvaneBase directly and whose
// function (with its __wrapped__ chain) is as it was read: when every value that enters the
// key hashes without running code, quiet_start takes it. Anything else goes to cached_call.
[[gnu::noinline]] PyObject* quiet_call(PyObject* callable, PyObject* const* args, size_t nargsf,
                                       PyObject* kwnames) noexcept {
  auto* d = reinterpret_cast<DecoratorObject*>(callable);
  const FunctionSnapshot* snap = d->snapshot.load(std::memory_order_acquire);
  CallTicket body_ticket{0, 0};
  std::uintptr_t body_thread = 0;
  bool quiet = false;
  if (snap->quick_positional && Py_TYPE(args[0])->tp_base == d->base &&
      snapshot_still_matches(*snap)) {
    // Scoped, so that no local whose address another call saw is live at the tail calls below.
    CallTicket ticket;
    std::uintptr_t thread;
    PyObject* started = quiet_start(d, *snap, args, PyVectorcall_NARGS(nargsf), &ticket, &thread);
    if (started != kNotQuiet) {
      if (started != kRunBody) return started;  // a hit, or nullptr with the exception set
      body_ticket = ticket;
      body_thread = thread;
      quiet = true;
    }
  }
  if (quiet && d->dependency_check != nullptr && declared_dependencies_refused(d, args[0], body_ticket, body_thread)) {
    return nullptr;
  }
  // Tail calls: this frame is gone while the body runs.
  if (quiet) CORVANE_MUSTTAIL return run_body(d, args, nargsf, kwnames, body_ticket, body_thread);
  CORVANE_MUSTTAIL return cached_call(callable, args, nargsf, kwnames);
}

// The cached call. A hit of a method taking only `self`, called with the instance alone, is
// served here with nothing out of line (the prepared key, by identity: serve_identical_hit),
// when the instance's class derives CorvaneBase directly and the function is a plain one that
// still takes only `self`. A call with positional arguments alone goes to quiet_call, anything
// else, and every failure of these checks, to cached_call, which checks everything again.
PyObject* decorator_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) noexcept {
  auto* d = reinterpret_cast<DecoratorObject*>(callable);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (kwnames == nullptr) {
    if (nargs == 1) {
      const FunctionSnapshot* snap = d->snapshot.load(std::memory_order_acquire);
      if (snap->plain_self_only && Py_TYPE(args[0])->tp_base == d->base &&
          snap->self_only_unchanged()) {
        if (PyObject* hit = serve_identical_hit(reinterpret_cast<BaseObject*>(args[0]), *d->noargs_pending,
                                                d->noargs_hint)) {
          return hit;
        }
      }
    } else if (nargs > 1) {
      CORVANE_MUSTTAIL return quiet_call(callable, args, nargsf, kwnames);
    }
  }
  CORVANE_MUSTTAIL return cached_call(callable, args, nargsf, kwnames);
}

// ---- types -----------------------------------------------------------------------------------

PyMethodDef options_methods[] = {
    {"__reduce__", options_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot corvaned_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("corvaned(use_cache=True, dependencies=None, track_runtime_dependencies=False, "
                       "serialisable=False, travels=True)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(options_new<false>)},
    {Py_tp_call, reinterpret_cast<void*>(options_call<false>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(options_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(options_traverse)},
    {Py_tp_methods, options_methods},
    {0, nullptr},
};

PyType_Slot automagic_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("automagically_corvaned(use_cache=True, dependencies=None, "
                       "track_runtime_dependencies=True, serialisable=False, travels=True)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(options_new<true>)},
    {Py_tp_call, reinterpret_cast<void*>(options_call<true>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(options_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(options_traverse)},
    {Py_tp_methods, options_methods},
    {0, nullptr},
};

PyType_Spec corvaned_spec = {"corvane.corvaned", sizeof(OptionsObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                             corvaned_slots};
PyType_Spec automagic_spec = {"corvane.automagically_corvaned", sizeof(OptionsObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, automagic_slots};

PyMemberDef decorator_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(DecoratorObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(DecoratorObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Read-only: the dict is made with the decorator and never replaced.
PyGetSetDef decorator_getset[] = {
    {"__dict__", PyObject_GenericGetDict, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef decorator_methods[] = {
    {"__get__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decorator_get_method)),
     METH_FASTCALL | METH_KEYWORDS | METH_COEXIST, nullptr},
    {"__reduce__", decorator_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot decorator_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_methods, decorator_methods},
    {Py_tp_descr_get, reinterpret_cast<void*>(decorator_descr_get)},
    {Py_tp_descr_set, reinterpret_cast<void*>(decorator_descr_set)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decorator_dealloc)},
    {Py_tp_members, decorator_members},
    {Py_tp_getset, decorator_getset},
    {Py_tp_traverse, reinterpret_cast<void*>(decorator_traverse)},
    {0, nullptr},
};

PyType_Spec decorator_spec = {"corvane.CorvaneDecorator", sizeof(DecoratorObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_VECTORCALL |
                                  Py_TPFLAGS_HAVE_GC,
                              decorator_slots};

}  // namespace

PyTypeObject* make_options_type(PyObject* module, bool automagic) noexcept {
  return reinterpret_cast<PyTypeObject*>(
      PyType_FromModuleAndSpec(module, automagic ? &automagic_spec : &corvaned_spec, nullptr));
}

PyTypeObject* make_decorator_type(PyObject* module) noexcept {
  auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &decorator_spec, nullptr));
  // The member only carries the vectorcall offset into the type; it is no attribute of ours.
  if (t != nullptr && PyObject_DelAttrString(reinterpret_cast<PyObject*>(t), "__vectorcalloffset__") < 0) {
    Py_CLEAR(t);
  }
  return t;
}

bool is_decorator(PyObject* obj) noexcept { return Py_TYPE(obj)->tp_descr_get == decorator_descr_get; }

}  // namespace corvane
