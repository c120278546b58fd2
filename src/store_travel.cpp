// Stores that travel: the pickle protocol of CorvaneBase, and what it carries.
#include "store_travel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arguments.h"
#include "decorator.h"
#include "error_hints.h"
#include "function_snapshot.h"
#include "module_state.h"
#include "py_introspection_utils.h"

namespace corvane {

namespace {

// The version of what a store carries; a pickle of another version is refused.
constexpr long kTravelVersion = 1;
// The tag of the state CorvaneBase's own reduction makes: (tag, the attributes' state, the store).
constexpr const char* kStateTag = "corvane store";
// The count of changes an edge carries where the states it goes with may be older than what it
// read: no store ever has it, so the edge's dependent arrives invalid.
constexpr unsigned long long kNoSuchCount = ~0ull;
// The code of a key whose value stayed behind (its method has travels=False).
constexpr unsigned char kStaysBehind = 8;
// The code of a shape of forgotten keys, carried alone after the keys (no id of the store names
// it), so that the arriving store answers for such keys as the store it came from did.
constexpr unsigned char kForgottenShape = 9;

Ref object_attr(const char* name) { return get_attr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), name); }

// Objects every reduction uses.
struct Protocol {
  Ref newobj;     // copyreg.__newobj__
  Ref getstate;   // object.__getstate__
  Ref reduce_ex;  // object.__reduce_ex__
  Ref tag;        // kStateTag, one str for every pickle
  Ref version;
};

bool look_up_protocol(Protocol* p) {
  Ref copyreg = import_module("copyreg");
  if (!copyreg) return false;
  p->newobj = get_attr(copyreg.get(), "__newobj__");
  p->getstate = object_attr("__getstate__");
  p->reduce_ex = object_attr("__reduce_ex__");
  p->tag = Ref::adopt(PyUnicode_InternFromString(kStateTag));
  p->version = Ref::adopt(PyLong_FromLong(kTravelVersion));
  return p->newobj && p->getstate && p->reduce_ex && p->tag && p->version;
}

struct ClassTravel;
struct ShapeVerdict;

}  // namespace

// What pickling keeps of the objects it meets, for the interpreter whose module this is: every
// object in here is that interpreter's. Each part has its lock (held only while nothing runs
// Python code, and so never while the collector visits).
struct TravelCaches {
  PyMutex protocol_lock{};
  Protocol* protocol = nullptr;
  // What travelling knows of the class pickled last (see class_travel).
  PyMutex classes_lock{};
  std::shared_ptr<ClassTravel> last_class;
  // The fingerprints already worked out, by code object (kept alive here, so that an address is
  // never reused for another code object while it is a key): code -> (code, print).
  PyMutex prints_lock{};
  std::unordered_map<PyObject*, std::pair<Ref, Ref>>* prints = nullptr;
  // What loads found out about carried shapes (see judge_shape).
  PyMutex verdicts_lock{};
  std::vector<ShapeVerdict>* verdicts = nullptr;
};

namespace {

// The caches of the module that made `type` (CorvaneBase, or a class deriving it), with that
// module's state; nullptr with the exception set.
ModuleState* travel_state(PyTypeObject* type) noexcept {
  ModuleState* state = state_of_type(type);
  if (state != nullptr && (state->travel == nullptr || state->base == nullptr)) {
    PyErr_SetString(PyExc_RuntimeError, "the corvane module is gone");
    return nullptr;
  }
  return state;
}

// Fills `p` (new references each). False with the exception set.
bool protocol_objects(TravelCaches* c, Protocol* p) {
  PyMutex_Lock(&c->protocol_lock);
  if (c->protocol == nullptr) {
    // Looked up with the lock let go: the imports run Python code.
    PyMutex_Unlock(&c->protocol_lock);
    auto* made = new (std::nothrow) Protocol();
    if (made == nullptr || !look_up_protocol(made)) {
      delete made;
      if (!PyErr_Occurred()) PyErr_NoMemory();
      return false;
    }
    PyMutex_Lock(&c->protocol_lock);
    if (c->protocol == nullptr) {
      c->protocol = made;
    } else {
      PyMutex_Unlock(&c->protocol_lock);
      delete made;  // another thread's came first
      PyMutex_Lock(&c->protocol_lock);
    }
  }
  const Protocol* known = c->protocol;
  p->newobj = Ref::add(known->newobj.get());
  p->getstate = Ref::add(known->getstate.get());
  p->reduce_ex = Ref::add(known->reduce_ex.get());
  p->tag = Ref::add(known->tag.get());
  p->version = Ref::add(known->version.get());
  PyMutex_Unlock(&c->protocol_lock);
  return true;
}

// ---- the identity of a store within one pickle ------------------------------------------------

// An edge from a key of the store an identity names (given as its key tuple), waiting for that
// store to arrive.
struct PendingEdge {
  StoreLink* dependent;  // retained
  KeyId dependent_id;
  Ref key;
  std::uint64_t changes;  // the store's count of changes when the dependent was written
};

struct IdentityObject {
  PyObject_HEAD
  // The store it names, once bound (retained): at its making for a live store, on arrival for
  // one that travelled.
  StoreLink* link;
  std::vector<PendingEdge>* pending;  // owned; nullptr when none wait
  // For a store that arrived: its count of changes when it was written (the others that read it
  // were written against a count of their own); `carried` says there is one.
  std::uint64_t changes;
  bool carried;
};

bool is_bound(const IdentityObject* i) noexcept { return i->link != nullptr && i->link->alive(); }

PyObject* identity_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "_StoreIdentity() takes no arguments");
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* o = reinterpret_cast<IdentityObject*>(self);
  o->link = nullptr;
  o->pending = nullptr;
  o->changes = 0;
  o->carried = false;
  return self;
}

void drop_pending(std::vector<PendingEdge>* pending) noexcept {
  if (pending == nullptr) return;
  for (PendingEdge& e : *pending) e.dependent->release();
  delete pending;  // CAUTION: releases the key tuples
}

void identity_dealloc(PyObject* self) noexcept {
  PyTypeObject* tp = Py_TYPE(self);
  auto* o = reinterpret_cast<IdentityObject*>(self);
  PyObject_GC_UnTrack(self);
  std::vector<PendingEdge>* pending = o->pending;
  o->pending = nullptr;
  if (pending != nullptr && !is_bound(o)) {
    // The load that made it is over (its memo let go of it), and the store it names never
    // arrived: what was computed from that store's keys cannot be trusted.
    PyObject* raised = PyErr_GetRaisedException();
    for (PendingEdge& e : *pending) {
      if (!e.dependent->alive()) continue;
      e.dependent->deliver(e.dependent_id);
      note_sent_to(e.dependent);
    }
    settle_sent();
    PyErr_SetRaisedException(raised);
  }
  drop_pending(pending);
  if (o->link != nullptr) o->link->release();
  o->link = nullptr;
  tp->tp_free(self);
  Py_DECREF(tp);
}

// The collector sees the identity's type (and so the module it belongs to) and the keys its
// pending edges wait for: a store that holds an identity is then no root that keeps its module's
// types, and all they reach, alive when the interpreter ends.
int identity_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  auto* o = reinterpret_cast<IdentityObject*>(self);
  Py_VISIT(Py_TYPE(self));
  if (o->pending != nullptr) {
    for (const PendingEdge& e : *o->pending) Py_VISIT(e.key.get());
  }
  return 0;
}

// A new, unbound identity on arrival: pickle's memo makes it one object for every reference.
PyObject* identity_reduce(PyObject* self, PyObject*) noexcept {
  return Py_BuildValue("(O())", reinterpret_cast<PyObject*>(Py_TYPE(self)));
}

PyMethodDef identity_methods[] = {
    {"__reduce__", identity_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot identity_slots[] = {
    {Py_tp_doc, const_cast<char*>("Names an instance's store within one pickle or copy.")},
    {Py_tp_new, reinterpret_cast<void*>(identity_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(identity_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(identity_traverse)},
    {Py_tp_methods, identity_methods},
    {0, nullptr},
};

PyType_Spec identity_spec = {"corvane._StoreIdentity", sizeof(IdentityObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, identity_slots};

// Whether `o` is a _StoreIdentity (the type cannot be subclassed).
bool is_identity(PyObject* o) noexcept { return Py_TYPE(o)->tp_dealloc == identity_dealloc; }

// The store's notes, made now where it has none (any hold); nullptr with MemoryError.
TravelNotes* notes_of(Store& store) noexcept {
  TravelNotes* n = store.travel.load(std::memory_order_acquire);
  if (n != nullptr) return n;
  auto* fresh = new (std::nothrow) TravelNotes();
  if (fresh == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  if (store.travel.compare_exchange_strong(n, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return fresh;
  }
  delete fresh;
  return n;
}

// The identity naming `obj`'s store (borrowed: its notes keep it), bound to the store's link,
// made now where it has none (any hold of the store). nullptr with the exception set.
PyObject* identity_of(BaseObject* obj, Store& store) noexcept {
  TravelNotes* notes = notes_of(store);
  if (notes == nullptr) return nullptr;
  PyObject* known = notes->identity.load(std::memory_order_acquire);
  if (known != nullptr) return known;
  StoreLink* link = link_for(obj, store);
  if (link == nullptr) return nullptr;
  ModuleState* state = state_of_type(Py_TYPE(obj));
  if (state == nullptr) return nullptr;
  PyTypeObject* type = state->identity;
  if (type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the corvane module is gone");
    return nullptr;
  }
  PyObject* fresh = type->tp_alloc(type, 0);
  if (fresh == nullptr) return nullptr;
  auto* i = reinterpret_cast<IdentityObject*>(fresh);
  link->retain();
  i->link = link;
  i->pending = nullptr;
  i->changes = 0;
  i->carried = false;
  if (notes->identity.compare_exchange_strong(known, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return fresh;
  }
  Py_DECREF(fresh);
  return known;
}

// ---- the fingerprint of a method's code -------------------------------------------------------

// FNV-1a, 64 bits, over a form of the code that is the same in every process: no hashes, no
// addresses, sets in a sorted order.
struct Fingerprint {
  std::uint64_t h = 14695981039346656037ull;
  void bytes(const void* p, std::size_t n) noexcept {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 1099511628211ull;
    }
  }
  void tag(char c) noexcept { bytes(&c, 1); }
  void number(std::uint64_t v) noexcept { bytes(&v, sizeof v); }
};

int fold(Fingerprint& f, PyObject* o, int depth);

int fold_text(Fingerprint& f, PyObject* o) {
  Ref text = Ref::adopt(PyObject_Repr(o));
  if (!text) return -1;
  Ref utf8 = Ref::adopt(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
  if (!utf8) return -1;
  f.number(static_cast<std::uint64_t>(PyBytes_GET_SIZE(utf8.get())));
  f.bytes(PyBytes_AS_STRING(utf8.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.get())));
  return 0;
}

int fold_attr(Fingerprint& f, PyObject* o, const char* name, int depth) {
  Ref v = get_attr(o, name);
  if (!v) return -1;
  return fold(f, v.get(), depth);
}

int fold(Fingerprint& f, PyObject* o, int depth) {
  if (depth > 64) {
    f.tag('!');
    return 0;
  }
  if (o == Py_None || o == Py_True || o == Py_False || o == Py_Ellipsis) {
    f.tag(o == Py_None ? 'N' : o == Py_True ? 'T' : o == Py_False ? 'F' : 'E');
    return 0;
  }
  if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyComplex_CheckExact(o)) {
    f.tag(PyUnicode_CheckExact(o) ? 'S' : PyLong_CheckExact(o) ? 'I' : 'D');
    return fold_text(f, o);
  }
  if (PyBytes_CheckExact(o)) {
    f.tag('B');
    f.number(static_cast<std::uint64_t>(PyBytes_GET_SIZE(o)));
    f.bytes(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
    return 0;
  }
  if (PyTuple_CheckExact(o)) {
    f.tag('U');
    f.number(static_cast<std::uint64_t>(PyTuple_GET_SIZE(o)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) {
      if (fold(f, PyTuple_GET_ITEM(o, i), depth + 1) < 0) return -1;
    }
    return 0;
  }
  if (PyFrozenSet_CheckExact(o)) {
    // Each item on its own, then their prints in order: a set's iteration order follows hashes.
    std::vector<std::uint64_t> items;
    Ref it = Ref::adopt(PyObject_GetIter(o));
    if (!it) return -1;
    while (Ref item = Ref::adopt(PyIter_Next(it.get()))) {
      Fingerprint one;
      if (fold(one, item.get(), depth + 1) < 0) return -1;
      items.push_back(one.h);
    }
    if (PyErr_Occurred()) return -1;
    std::sort(items.begin(), items.end());
    f.tag('Z');
    f.number(items.size());
    for (std::uint64_t v : items) f.number(v);
    return 0;
  }
  if (PyCode_Check(o)) {
    f.tag('K');
    Ref code = Ref::adopt(PyCode_GetCode(reinterpret_cast<PyCodeObject*>(o)));
    if (!code || fold(f, code.get(), depth + 1) < 0) return -1;
    for (const char* name : {"co_consts", "co_names", "co_varnames", "co_freevars", "co_cellvars", "co_argcount",
                             "co_posonlyargcount", "co_kwonlyargcount", "co_flags", "co_name"}) {
      if (fold_attr(f, o, name, depth + 1) < 0) return -1;
    }
    return 0;
  }
  // Anything else a code object may hold (a slice, ...): its type and its repr.
  f.tag('O');
  if (fold_text(f, reinterpret_cast<PyObject*>(Py_TYPE(o))) < 0) return -1;
  return fold_text(f, o);
}

// The fingerprint of `code` as a str (worked out once, see TravelCaches); nullptr with the
// exception set.
Ref code_print(TravelCaches* c, PyObject* code) {
  PyMutex_Lock(&c->prints_lock);
  if (c->prints != nullptr) {
    auto found = c->prints->find(code);
    if (found != c->prints->end()) {
      Ref print = Ref::add(found->second.second.get());
      PyMutex_Unlock(&c->prints_lock);
      return print;
    }
  }
  PyMutex_Unlock(&c->prints_lock);
  Fingerprint f;
  if (fold(f, code, 0) < 0) return Ref();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(f.h));
  Ref print = Ref::adopt(PyUnicode_FromString(text));
  if (!print) return Ref();
  PyMutex_Lock(&c->prints_lock);
  if (c->prints == nullptr) c->prints = new (std::nothrow) std::unordered_map<PyObject*, std::pair<Ref, Ref>>();
  if (c->prints != nullptr) {
    try {
      c->prints->try_emplace(code, Ref::add(code), Ref::add(print.get()));
    } catch (...) {
    }
  }
  PyMutex_Unlock(&c->prints_lock);
  return print;
}

// The fingerprint of a decorated callable: the code along its __wrapped__ chain, or for a
// callable without code, its type's name.
Ref method_print(TravelCaches* c, PyObject* func) {
  Fingerprint f;
  Ref current = Ref::add(func);
  for (int i = 0; i < 100 && current; ++i) {
    PyObject* code_raw = nullptr;
    if (PyObject_GetOptionalAttrString(current.get(), "__code__", &code_raw) < 0) return Ref();
    Ref code = Ref::adopt(code_raw);
    if (code && PyCode_Check(code.get())) {
      Ref one = code_print(c, code.get());
      if (!one) return Ref();
      if (fold(f, one.get(), 0) < 0) return Ref();
    } else {
      f.tag('X');
      if (fold_text(f, reinterpret_cast<PyObject*>(Py_TYPE(current.get()))) < 0) return Ref();
    }
    PyObject* next_raw = nullptr;
    if (PyObject_GetOptionalAttrString(current.get(), "__wrapped__", &next_raw) < 0) return Ref();
    current = Ref::adopt(next_raw);
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(f.h));
  return Ref::adopt(PyUnicode_FromString(text));
}

// ---- the class's methods ---------------------------------------------------------------------

// The decorators visible on `type`, by the name their keys carry (the function's __name__): the
// first in method-resolution order for each.
int decorators_by_name(PyTypeObject* type, std::vector<std::pair<std::string, Ref>>* out) {
  PyObject* mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return 0;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    Ref dict = Ref::adopt(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
    if (!dict) continue;
    // The class dict's values as they are now, in a list of their own.
    Ref items = Ref::adopt(PyDict_Values(dict.get()));
    if (!items) return -1;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(items.get()); ++j) {
      PyObject* attr = PyList_GET_ITEM(items.get(), j);
      if (!is_decorator(attr)) continue;
      auto* d = reinterpret_cast<DecoratorObject*>(attr);
      std::string name;
      if (utf8_of(d->name.get(), &name) < 0) return -1;
      bool known = false;
      for (const auto& e : *out) known = known || e.first == name;
      if (!known) out->emplace_back(std::move(name), Ref::add(attr));
    }
  }
  return 0;
}

// The decorator whose keys carry `name`, compared as strs (as the registry compares names).
DecoratorObject* decorator_named(const std::vector<std::pair<std::string, Ref>>& decorators, PyObject* name) {
  for (const auto& e : decorators) {
    auto* d = reinterpret_cast<DecoratorObject*>(e.second.get());
    PyObject* mine = d->name.get();
    if (mine == name) return d;
    if (PyUnicode_GET_LENGTH(mine) != PyUnicode_GET_LENGTH(name)) continue;
    const int cmp = PyUnicode_Compare(mine, name);
    if (cmp == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      continue;
    }
    if (cmp == 0) return d;
  }
  return nullptr;
}

// ---- what a store carries ---------------------------------------------------------------------
//
// The state of an instance that CorvaneBase reduces is one flat tuple: (tag, the attributes'
// state as object.__getstate__ gives it, meta, entries, prints[, outside, identity, changes]):
//   meta      bytes: the version, the number of keys (32 bits, little-endian), then one code per
//             key (its state in the low two bits: 0 valid, 1 invalid, 2 permanently invalid,
//             3 none; 4 added when a value is stored; 8 alone for a value left behind), then
//             every edge, declared or recorded, as (dependency, dependent) places among the keys,
//             in little-endian 32-bit pairs;
//   entries   one tuple of the keys that go, in id order, each as its shape (method name,
//             (param, ...)), then its argument values, then its stored value where it has one.
//             Shapes are shared by every key of one method, so pickle's memo writes each once;
//   prints    {method name: fingerprint of its code}, one dict for every instance of a class;
//   outside   (only for a store with edges to other instances) a tuple of (dependent place,
//             identity, key, changes): a key of another instance (its shape, or a tuple of its
//             shape and values), named by its store's identity, that the entry depends on, with
//             that store's count of changes then;
//   identity  (likewise) this store's identity, and after it
//   changes   the store's count of changes at that moment: another instance's entry that read
//             this store was written against the count it had then, and a store that changed in
//             between leaves that entry invalid.
// An instance without a store has the tag and the attributes' state alone.

// A key as it travels (see above); nullptr with the exception set.
PyObject* travelling_key(PyObject* shape, PyObject* const* args) {
  const std::size_t n = StoreRecords::arity(shape);
  if (n == 0) return Py_NewRef(shape);
  PyObject* item = PyTuple_New(static_cast<Py_ssize_t>(n) + 1);
  if (item == nullptr) return nullptr;
  PyTuple_SET_ITEM(item, 0, Py_NewRef(shape));
  for (std::size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(item, static_cast<Py_ssize_t>(i) + 1, Py_NewRef(args[i]));
  return item;
}

// What the first load of one layout of carried store found out, for the loads after it: which
// entries stand, under which long-lived shape and hash lanes, the hash of each key without
// arguments, and the attribute names interned. pickle's memo makes one object of the meta bytes
// of every instance whose store looks alike (the export shares it, see share_meta) and of every
// shape, so the same objects tell the same layout; each entry's verdict still holds only while
// its method's snapshot is the one it was judged under.
struct LoadPlan {
  struct Entry {
    Ref carried;  // the carried shape; none for a key that stays behind
    Ref decorator;
    const FunctionSnapshot* snap = nullptr;
    bool judged = false;  // a verdict was made (a key of state 3 without a value needs none)
    bool stands = false;
    Ref shape;
    const Py_uhash_t* name_lanes = nullptr;  // the snapshot's
    Py_uhash_t method_lane = 0;
    Py_hash_t hash = -1;  // a key without arguments: its hash, which nothing else changes
  };
  Ref meta;
  Ref prints;
  std::vector<Entry> entries;
  // The attribute names of the first state, as they came (pickle's memo makes them one object
  // for every instance), interned; `plain` where no class of the instance's MRO gives the name a
  // data descriptor, so that setting it as an attribute sets it in the instance's dict.
  struct Name {
    Ref came;
    Ref interned;
    bool plain = false;
  };
  std::vector<Name> names;
};

// What travelling needs to know of a class, worked out once while neither the class nor a
// method's code changes (checked against the class's version tag and the code objects it was
// made from): how its instances reduce, its cached methods, and the fingerprints of their code,
// one dict that every instance's pickle names (pickle then writes it once).
struct ClassTravel {
  PyTypeObject* type = nullptr;  // not kept alive: a class made anew has another version tag
  unsigned int version = 0;
  // Ours: the attributes and the store; OwnState: its own __getstate__ decides (object's
  // reduction); OwnSetState: its own __setstate__ gets the attributes' state alone; OwnReduce.
  enum Way : std::uint8_t { Ours, OwnState, OwnSetState, OwnReduce } way = Ours;
  bool getnewargs = false;
  std::vector<std::pair<std::string, Ref>> decorators;
  // The method names of the decorators whose values stay behind (travels=False), borrowed from them.
  std::vector<PyObject*> staying;
  std::vector<std::pair<PyObject*, PyObject*>> code_of;  // (function, its code then), borrowed
  Ref prints;
  Ref newobj_args;  // (cls,): what copyreg.__newobj__ is called with for an instance
  // Under the module's classes lock: the layouts loaded lately, and the meta bytes written last.
  static constexpr std::size_t kPlans = 4;
  std::shared_ptr<const LoadPlan> plans[kPlans];
  std::size_t next_plan = 0;
  Ref last_meta;
  bool kept = false;  // this is the record the cache keeps (so plans are worth making)
};

bool travel_current(const ClassTravel& c, PyTypeObject* type) noexcept {
  if (c.type != type || c.version == 0 || type->tp_version_tag != c.version) return false;
  for (const auto& [func, code] : c.code_of) {
    if (PyFunction_Check(func) && PyFunction_GET_CODE(func) != code) return false;
  }
  return true;
}

// Whether `type` has its own `name` (not `inherited`, the one every class gets).
int overrides(PyTypeObject* type, const char* name, PyObject* inherited) {
  Ref mine = get_attr(reinterpret_cast<PyObject*>(type), name);
  if (!mine) return -1;
  return mine.get() != inherited ? 1 : 0;
}

int work_out_class(ModuleState* state, PyTypeObject* type, ClassTravel* c) {
  // The class's own reduction wins, as object lets it; so do its own __getstate__ and
  // __setstate__: then the state is the class's business, and the reduction is object's.
  Ref object_reduce = object_attr("__reduce__");
  Ref object_getstate = object_attr("__getstate__");
  Ref base_setstate_attr = get_attr(reinterpret_cast<PyObject*>(state->base), "__setstate__");
  if (!object_reduce || !object_getstate || !base_setstate_attr) return -1;
  const int own_reduce = overrides(type, "__reduce__", object_reduce.get());
  const int own_get = overrides(type, "__getstate__", object_getstate.get());
  const int own_set = overrides(type, "__setstate__", base_setstate_attr.get());
  if (own_reduce < 0 || own_get < 0 || own_set < 0) return -1;
  c->way = own_reduce ? ClassTravel::OwnReduce
           : own_get  ? ClassTravel::OwnState
           : own_set  ? ClassTravel::OwnSetState
                      : ClassTravel::Ours;
  PyObject* getnewargs = nullptr;
  if (PyObject_GetOptionalAttrString(reinterpret_cast<PyObject*>(type), "__getnewargs__", &getnewargs) < 0) return -1;
  c->getnewargs = getnewargs != nullptr;
  Py_XDECREF(getnewargs);
  c->newobj_args = Ref::adopt(PyTuple_Pack(1, reinterpret_cast<PyObject*>(type)));
  if (!c->newobj_args) return -1;
  if (decorators_by_name(type, &c->decorators) < 0) return -1;
  c->prints = Ref::adopt(PyDict_New());
  if (!c->prints) return -1;
  for (const auto& [name, attr] : c->decorators) {
    auto* d = reinterpret_cast<DecoratorObject*>(attr.get());
    Ref print = method_print(state->travel, d->func.get());
    if (!print || PyDict_SetItem(c->prints.get(), d->name.get(), print.get()) < 0) return -1;
    PyObject* func = d->func.get();
    c->code_of.emplace_back(func, PyFunction_Check(func) ? PyFunction_GET_CODE(func) : nullptr);
    if (!d->travels) c->staying.push_back(d->name.get());
  }
  return 0;
}

// What travelling knows of `type` (shared; it stays valid while the caller holds `keep`).
// nullptr with the exception set.
// With `meta`, also the plan of that layout where one was made (into `plan`).
std::shared_ptr<ClassTravel> class_travel(ModuleState* state, PyTypeObject* type, PyObject* meta = nullptr,
                                          std::shared_ptr<const LoadPlan>* plan = nullptr) {
  TravelCaches* c = state->travel;
  PyMutex_Lock(&c->classes_lock);
  if (c->last_class && travel_current(*c->last_class, type)) {
    std::shared_ptr<ClassTravel> known = c->last_class;
    if (meta != nullptr) {
      for (const auto& p : known->plans) {
        if (p && p->meta.get() == meta) {
          *plan = p;
          break;
        }
      }
    }
    PyMutex_Unlock(&c->classes_lock);
    return known;
  }
  PyMutex_Unlock(&c->classes_lock);
  auto made = std::make_shared<ClassTravel>();
  if (work_out_class(state, type, made.get()) < 0) return nullptr;
  if (PyUnstable_Type_AssignVersionTag(type)) {
    made->type = type;
    made->version = type->tp_version_tag;
    made->kept = true;
    std::shared_ptr<ClassTravel> replaced;
    PyMutex_Lock(&c->classes_lock);
    replaced = std::move(c->last_class);
    c->last_class = made;
    PyMutex_Unlock(&c->classes_lock);
    // `replaced` goes here, outside the lock (its release may free Python objects).
  }
  return made;
}

// Keeps `plan` for the loads of its layout after this one (in place of the oldest), where `cls`
// is the class's current record.
[[gnu::noinline]] void keep_plan(TravelCaches* c, ClassTravel& cls, std::shared_ptr<const LoadPlan> plan) {
  std::shared_ptr<const LoadPlan> replaced;
  PyMutex_Lock(&c->classes_lock);
  std::size_t at = cls.next_plan;
  for (std::size_t i = 0; i < ClassTravel::kPlans; ++i) {
    if (cls.plans[i] && cls.plans[i]->meta.get() == plan->meta.get()) at = i;  // the same layout, made anew
  }
  replaced = std::move(cls.plans[at]);
  cls.plans[at] = std::move(plan);
  if (at == cls.next_plan) cls.next_plan = (cls.next_plan + 1) % ClassTravel::kPlans;
  PyMutex_Unlock(&c->classes_lock);
  // `replaced` goes here, outside the lock (its release may free Python objects).
}

// The meta bytes the class's last export wrote, in place of `meta` where they are the same, so
// that every instance whose store looks alike names one object, which pickle writes once and a
// load knows again (see LoadPlan).
void share_meta(TravelCaches* c, ClassTravel& cls, Ref* meta) {
  if (!cls.kept) return;
  const Py_ssize_t size = PyBytes_GET_SIZE(meta->get());
  Ref replaced;
  PyMutex_Lock(&c->classes_lock);
  PyObject* last = cls.last_meta.get();
  if (last != nullptr && PyBytes_GET_SIZE(last) == size &&
      std::memcmp(PyBytes_AS_STRING(last), PyBytes_AS_STRING(meta->get()), static_cast<std::size_t>(size)) == 0) {
    replaced = std::move(*meta);
    *meta = Ref::add(last);
  } else {
    replaced = std::move(cls.last_meta);
    cls.last_meta = Ref::add(meta->get());
  }
  PyMutex_Unlock(&c->classes_lock);
}

// The other instances' keys that `mine`'s store depends on: (dependent place, identity, key).
int gather_outside(StoreLink* mine, std::vector<Ref>* out) {
  std::vector<Ref> sources;
  if (!source_instances(mine, &sources)) return -1;
  bool failed = false;
  for (const Ref& source : sources) {
    auto* b = reinterpret_cast<BaseObject*>(source.get());
    std::optional<StoreHold> held;
    hold_for_reading(b, &held);
    if (!held->ok()) return -1;
    Store* theirs = b->store;
    StoreLink* link = theirs == nullptr ? nullptr : theirs->link.load(std::memory_order_acquire);
    if (link == nullptr) continue;
    std::vector<std::pair<KeyId, KeyId>> edges;  // (their key, our key)
    link->for_each_dependent([&](KeyId from, StoreLink* target, KeyId to) noexcept {
      if (target != mine) return;
      try {
        edges.emplace_back(from, to);
      } catch (...) {
        failed = true;
      }
    });
    if (failed) {
      PyErr_NoMemory();
      return -1;
    }
    if (edges.empty()) continue;
    PyObject* identity = identity_of(b, *theirs);
    if (identity == nullptr) return -1;
    const unsigned long long changes = theirs->changes;
    for (auto [from, to] : edges) {
      Ref key = Ref::adopt(travelling_key(theirs->records.shape_of(from), theirs->records.arguments_of(from)));
      if (!key) return -1;
      Ref item = Ref::adopt(Py_BuildValue("(IOOK)", static_cast<unsigned>(to), identity, key.get(), changes));
      if (!item) return -1;
      out->push_back(std::move(item));
    }
  }
  return 0;
}

// The parts of an instance's state that its store makes (at most seven, see above).
struct Parts {
  Ref items[7];
  std::size_t n = 0;
  void push_back(Ref&& r) noexcept { items[n++] = std::move(r); }
  std::size_t size() const noexcept { return n; }
};

// The parts of the store's state (see above), appended to `parts`; nothing for an instance
// without a store. False with the exception set.
bool export_store(ModuleState* state, BaseObject* o, const std::shared_ptr<ClassTravel>& cls, Parts* parts) {
  // Nothing below runs Python code until the hold ends: an unannounced shared hold, unless
  // invalidations wait to be taken in first.
  std::optional<StoreHold> held;
  held.emplace(o, StoreHold::Shared, false);
  if (held->ok() && o->store != nullptr && o->store->has_deliveries()) {
    held.reset();
    hold_for_reading(o, &held);
  }
  if (!held->ok()) return false;
  Store* store = o->store;
  if (store == nullptr) return true;
  const RecordCore& core = store->core();
  const std::size_t ids = core.id_count();
  const std::size_t forgotten = store->records.forgotten_shape_count();
  const std::size_t n = ids + forgotten;
  auto stays = [&](PyObject* shape) {
    if (cls->staying.empty()) return false;
    PyObject* name = PyTuple_GET_ITEM(shape, 0);
    for (PyObject* s : cls->staying) {
      if (s == name || PyUnicode_Compare(s, name) == 0) return true;
    }
    return false;
  };
  // First the sizes: the edges, and the items of the entries (a shape, its values, the stored
  // value) of every key that goes.
  std::size_t edge_count = 0, item_count = forgotten;
  for (KeyId id = 0; id < ids; ++id) {
    edge_count += core.dependencies_of(id).size();
    PyObject* shape = store->records.shape_of(id);
    if (shape == nullptr || stays(shape)) continue;  // a forgotten id, or a key that stays
    item_count += 1 + StoreRecords::arity(shape) + (store->value_of(id) != nullptr ? 1 : 0);
  }
  Ref entries = Ref::adopt(PyTuple_New(static_cast<Py_ssize_t>(item_count)));
  Ref meta = Ref::adopt(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(5 + n + edge_count * 8)));
  if (!entries || !meta) return false;
  auto* bytes = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(meta.get()));
  bytes[0] = static_cast<unsigned char>(kTravelVersion);
  for (int b = 0; b < 4; ++b) bytes[1 + b] = static_cast<unsigned char>(n >> (8 * b));
  unsigned char* code_bytes = bytes + 5;
  unsigned char* edge_bytes = bytes + 5 + n;
  auto put32 = [&](std::uint32_t v) {
    for (int b = 0; b < 4; ++b) *edge_bytes++ = static_cast<unsigned char>(v >> (8 * b));
  };
  Py_ssize_t at = 0;
  for (std::size_t i = 0; i < forgotten; ++i) {
    code_bytes[ids + i] = kForgottenShape;
  }
  for (KeyId id = 0; id < ids; ++id) {
    for (KeyId d : core.dependencies_of(id)) {
      put32(d);
      put32(id);
    }
    PyObject* shape = store->records.shape_of(id);
    if (shape == nullptr || stays(shape)) {  // a forgotten id arrives absent, as nothing depends on it
      code_bytes[id] = kStaysBehind;  // arrives absent; what depends on it arrives invalid
      continue;
    }
    const int state = core.has_state(id) ? static_cast<int>(core.state_of(id)) : 3;
    PyObject* value = store->value_of(id);
    code_bytes[id] = static_cast<unsigned char>(state | (value != nullptr ? 4 : 0));
    PyTuple_SET_ITEM(entries.get(), at++, Py_NewRef(shape));
    PyObject* const* args = store->records.arguments_of(id);
    for (std::size_t i = 0, k = StoreRecords::arity(shape); i < k; ++i) {
      PyTuple_SET_ITEM(entries.get(), at++, Py_NewRef(args[i]));
    }
    if (value != nullptr) PyTuple_SET_ITEM(entries.get(), at++, Py_NewRef(value));
  }
  for (std::size_t i = 0; i < forgotten; ++i) {
    PyTuple_SET_ITEM(entries.get(), at++, Py_NewRef(store->records.forgotten_shape(i)));
  }
  StoreLink* mine = store->link.load(std::memory_order_acquire);
  const unsigned long long own_changes = store->changes;
  Ref identity;
  if (mine != nullptr) {
    PyObject* own = identity_of(o, *store);
    if (own == nullptr) return false;
    identity = Ref::add(own);
    mine->retain();
  }
  held.reset();
  std::unique_ptr<StoreLink, void (*)(StoreLink*)> keep(mine, [](StoreLink* l) {
    if (l != nullptr) l->release();
  });
  share_meta(state->travel, *cls, &meta);
  parts->push_back(std::move(meta));
  parts->push_back(std::move(entries));
  parts->push_back(Ref::add(cls->prints.get()));
  if (mine != nullptr) {
    std::vector<Ref> items;
    if (gather_outside(mine, &items) < 0) return false;
    // The other stores were read after this one: a change of theirs in between has reached this
    // store since (its count moved, or its invalidation waits in the inbox, pushed before that
    // store let go), and the states written above may be older than what was read there. Then
    // no edge is trusted on arrival: each says a count of changes no store has.
    bool moved = true;
    {
      StoreHold again(o, StoreHold::Shared, false);
      if (again.ok()) moved = o->store->changes != own_changes || o->store->has_deliveries();
    }
    if (moved) {
      for (Ref& item : items) {
        Ref untrusted = Ref::adopt(PyLong_FromUnsignedLongLong(kNoSuchCount));
        if (!untrusted) return false;
        Ref fresh = Ref::adopt(PyTuple_Pack(4, PyTuple_GET_ITEM(item.get(), 0), PyTuple_GET_ITEM(item.get(), 1),
                                            PyTuple_GET_ITEM(item.get(), 2), untrusted.get()));
        if (!fresh) return false;
        item = std::move(fresh);
      }
    }
    Ref outside = Ref::adopt(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!outside) return false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyTuple_SET_ITEM(outside.get(), static_cast<Py_ssize_t>(i), items[i].release());
    }
    parts->push_back(std::move(outside));
    parts->push_back(std::move(identity));
    Ref changes = Ref::adopt(PyLong_FromUnsignedLongLong(own_changes));
    if (!changes) return false;
    parts->push_back(std::move(changes));
  }
  return true;
}

// ---- arrival ---------------------------------------------------------------------------------

[[gnu::cold]] [[gnu::noinline]] int refuse_state(const char* what) {
  PyErr_Format(PyExc_ValueError, "cannot restore the cache of this instance: %s", what);
  return -1;
}

bool is_shape(PyObject* o) noexcept {
  if (!PyTuple_CheckExact(o) || PyTuple_GET_SIZE(o) != 2 || !PyUnicode_CheckExact(PyTuple_GET_ITEM(o, 0))) return false;
  PyObject* params = PyTuple_GET_ITEM(o, 1);
  if (!PyTuple_CheckExact(params)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(params); ++i) {
    if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(params, i))) return false;
  }
  return true;
}

// The parts of a carried key: its shape and its values (borrowed from `item`). False with
// ValueError when it is not of that form.
bool key_parts(PyObject* item, PyObject** shape, PyObject* const** values) {
  if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) >= 1 && is_shape(PyTuple_GET_ITEM(item, 0))) {
    *shape = PyTuple_GET_ITEM(item, 0);
    const Py_ssize_t n = PyTuple_GET_SIZE(PyTuple_GET_ITEM(*shape, 1));
    if (n >= 1 && PyTuple_GET_SIZE(item) == n + 1) {
      *values = &PyTuple_GET_ITEM(item, 1);
      return true;
    }
  } else if (is_shape(item) && PyTuple_GET_SIZE(PyTuple_GET_ITEM(item, 1)) == 0) {
    *shape = item;
    *values = nullptr;
    return true;
  }
  refuse_state("a key is not a shape, or a shape with its values");
  return false;
}

// What a load found out about one carried shape: whether its method is here, with the same
// code, and binds exactly the shape's parameters; if so, the long-lived shape (and hash lanes) of
// that method's keys, under which the key goes in. Kept, for the rest of the load and the loads
// after it, by the carried shape and fingerprints objects (each instance of one pickle names the
// same ones) and the method's snapshot.
struct ShapeVerdict {
  Ref carried;
  Ref prints;
  PyTypeObject* type = nullptr;  // not kept alive: a class made anew has another version tag
  unsigned int version = 0;
  Ref decorator;  // the method's decorator, whose snapshot tells whether its function changed
  const FunctionSnapshot* snap = nullptr;
  bool stands = false;
  Ref shape;
  const Py_uhash_t* name_lanes = nullptr;
  Py_uhash_t method_lane = 0;
};
constexpr std::size_t kMaxVerdicts = 64;

// What a judge gives its caller of a verdict: whether the shape stands, under which shape and
// lanes, and the method's decorator and snapshot it was judged under.
void answer(const ShapeVerdict& v, ShapeVerdict* out) {
  out->stands = v.stands;
  out->shape = Ref::add(v.shape.get());
  out->name_lanes = v.name_lanes;
  out->method_lane = v.method_lane;
  out->decorator = Ref::add(v.decorator.get());
  out->snap = v.snap;
}

[[gnu::noinline]] int judge_shape(TravelCaches* c, BaseObject* o, PyObject* carried, PyObject* prints,
                const std::vector<std::pair<std::string, Ref>>& decorators, ShapeVerdict* out) {
  PyTypeObject* type = Py_TYPE(o);
  {
    // Known already for this carried shape, this class as it is, and its method as it is.
    PyMutex_Lock(&c->verdicts_lock);
    if (c->verdicts != nullptr) {
      for (const ShapeVerdict& v : *c->verdicts) {
        if (v.carried.get() == carried && v.prints.get() == prints && v.type == type && v.version != 0 &&
            v.version == type->tp_version_tag &&
            (!v.decorator || reinterpret_cast<DecoratorObject*>(v.decorator.get())->snapshot.load(
                                 std::memory_order_acquire) == v.snap)) {
          answer(v, out);
          PyMutex_Unlock(&c->verdicts_lock);
          return 0;
        }
      }
    }
    PyMutex_Unlock(&c->verdicts_lock);
  }
  DecoratorObject* d = decorator_named(decorators, PyTuple_GET_ITEM(carried, 0));
  const FunctionSnapshot* snap = nullptr;
  if (d != nullptr) {
    snap = current_snapshot(d->snapshot, d->func.get(), d->name.get());
    if (snap == nullptr) return -1;
  }
  ShapeVerdict v;
  v.carried = Ref::add(carried);
  v.prints = Ref::add(prints);
  v.snap = snap;
  v.type = type;
  v.version = PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
  v.decorator = Ref::add(reinterpret_cast<PyObject*>(d));
  if (d != nullptr) {
    PyObject* name = PyTuple_GET_ITEM(carried, 0);
    PyObject* print = PyDict_GetItemWithError(prints, name);  // borrowed
    if (print == nullptr && PyErr_Occurred()) return -1;
    Ref now = method_print(c, d->func.get());
    if (!now) return -1;
    const int same = print == nullptr ? 0 : PyObject_RichCompareBool(now.get(), print, Py_EQ);
    if (same < 0) return -1;
    if (same) {
      // The parameters bind by name, whatever the values: each is bound to None here.
      PyObject* params = PyTuple_GET_ITEM(carried, 1);
      const Py_ssize_t n = PyTuple_GET_SIZE(params);
      std::vector<PyObject*> args(static_cast<std::size_t>(n) + 1, Py_None);
      args[0] = reinterpret_cast<PyObject*>(o);
      PendingKey bound;
      if (prepare_call_key(d->name.get(), d->func.get(), *snap, args.data(), 1, n == 0 ? nullptr : params, &bound) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
        PyErr_Clear();
      } else if (bound.count == static_cast<std::size_t>(n) && bound.shape != nullptr) {
        const int eq = PyObject_RichCompareBool(bound.shape, carried, Py_EQ);
        if (eq < 0) return -1;
        if (eq) {
          v.stands = true;
          v.shape = Ref::add(bound.shape);  // the snapshot's or the decorator's, long-lived
          v.name_lanes = bound.name_lanes;
          v.method_lane = bound.method_lane;
        }
      }
    }
  }
  answer(v, out);
  PyMutex_Lock(&c->verdicts_lock);
  std::vector<ShapeVerdict>* dropped = nullptr;
  if (c->verdicts == nullptr) c->verdicts = new (std::nothrow) std::vector<ShapeVerdict>();
  if (c->verdicts != nullptr && c->verdicts->size() >= kMaxVerdicts) {
    dropped = c->verdicts;
    c->verdicts = new (std::nothrow) std::vector<ShapeVerdict>();
  }
  if (c->verdicts != nullptr) {
    try {
      c->verdicts->push_back(std::move(v));
    } catch (...) {
    }
  }
  PyMutex_Unlock(&c->verdicts_lock);
  delete dropped;
  return 0;
}

// Fills `key` from a carried key's parts, under the method's long-lived `shape` (and its hash
// lanes) when known, the carried one otherwise. -1 with the exception of a value's __hash__.
int fill_key(KeyView* key, KeyItem* items, PyObject* carried_shape, PyObject* const* values, PyObject* shape,
             const Py_uhash_t* name_lanes, Py_uhash_t method_lane) {
  PyObject* params = PyTuple_GET_ITEM(carried_shape, 1);
  const std::size_t n = static_cast<std::size_t>(PyTuple_GET_SIZE(params));
  const bool known = shape != nullptr;
  key->method_name = PyTuple_GET_ITEM(carried_shape, 0);
  key->shape = known ? shape : carried_shape;
  for (std::size_t i = 0; i < n; ++i) items[i] = KeyItem{PyTuple_GET_ITEM(params, static_cast<Py_ssize_t>(i)), values[i]};
  key->items = items;
  key->count = n;
  return hash_key_view(key, known ? name_lanes : nullptr, known ? method_lane : 0);
}

// An edge from `key` of `b` (a carried key) to `dependent_id` of the store of `dependent`, made
// now that both are here. The dependent is sent an invalidation where the key did not arrive, or
// the store changed after the dependent was written. 0, or -1 with the exception set.
// `written` is the count of changes `b`'s store had when the dependent was written; `known`, the
// count the store came with (a store that arrived), or none for a live one, whose own count then
// tells. A store that changed in between leaves the dependent invalid.
[[gnu::noinline]] int join_edge(BaseObject* b, PyObject* key, StoreLink* dependent, KeyId dependent_id, std::uint64_t written,
              const std::uint64_t* known) {
  PyObject* shape;
  PyObject* const* values;
  if (!key_parts(key, &shape, &values)) return -1;
  return guarded(-1, [&]() -> int {
    KeyView pk;
    std::vector<KeyItem> items(static_cast<std::size_t>(PyTuple_GET_SIZE(PyTuple_GET_ITEM(shape, 1))));
    if (fill_key(&pk, items.data(), shape, values, nullptr, nullptr, 0) < 0) return -1;
    StoreHold hold(b, StoreHold::Exclusive);
    if (!hold.ok()) return -1;
    Store* store = ensure_store(b);
    if (store == nullptr) return -1;
    KeyId b_id;
    if (store->intern(pk, &b_id) < 0) return -1;
    StoreLink* mine = link_for(b, *store);
    if (mine == nullptr) return -1;
    dependent->add_source(mine);
    mine->add_dependent(b_id, dependent, dependent_id);
    // The exclusive use this very step takes counts once more on a live store.
    const std::uint64_t now = known != nullptr ? *known : store->changes - 1;
    // A key the store came without (dropped on its way, or left behind) leaves the dependent
    // invalid, as a dropped key does within one store; one that came in any state is joined as it
    // is, its dependent keeping the state it came with.
    if (!store->core().has_state(b_id) || now != written) {
      dependent->deliver(dependent_id);
      note_sent_to(dependent);
    }
    return 0;
  });
}

// `identity` (unbound) now names `b`'s store, which has just arrived: the edges that waited for
// it are made.
[[gnu::noinline]] int bind_identity(BaseObject* b, IdentityObject* identity, std::uint64_t changes) {
  std::vector<PendingEdge>* pending;
  {
    StoreHold hold(b, StoreHold::Exclusive);
    if (!hold.ok()) return -1;
    Store* store = ensure_store(b);
    if (store == nullptr) return -1;
    TravelNotes* notes = notes_of(*store);
    if (notes == nullptr) return -1;
    StoreLink* link = link_for(b, *store);
    if (link == nullptr) return -1;
    link->retain();
    identity->link = link;
    identity->changes = changes;
    identity->carried = true;
    // From now on the store is named by this identity, in the pickles it goes into.
    PyObject* old = notes->identity.exchange(Py_NewRef(reinterpret_cast<PyObject*>(identity)));
    Py_XDECREF(old);  // CAUTION: the store is whole; a release runs no code of ours
    pending = identity->pending;
    identity->pending = nullptr;
  }
  if (pending == nullptr) return 0;
  int rc = 0;
  for (PendingEdge& e : *pending) {
    if (rc == 0 && e.dependent->alive() &&
        join_edge(b, e.key.get(), e.dependent, e.dependent_id, e.changes, &identity->changes) < 0) {
      rc = -1;
    }
  }
  drop_pending(pending);
  return rc;
}

// `n` default-made T, on the stack when they are few (only those made), on the heap otherwise.
template <class T, std::size_t Few>
class FewOrMany {
 public:
  explicit FewOrMany(std::size_t n) : n_(n) {
    if (n <= Few) {
      for (std::size_t i = 0; i < n; ++i) new (&reinterpret_cast<T*>(few_)[i]) T();
      at_ = reinterpret_cast<T*>(few_);
    } else {
      many_.resize(n);
      at_ = many_.data();
    }
  }
  ~FewOrMany() {
    if (n_ <= Few) {
      for (std::size_t i = 0; i < n_; ++i) at_[i].~T();
    }
  }
  FewOrMany(const FewOrMany&) = delete;
  FewOrMany& operator=(const FewOrMany&) = delete;
  T* get() noexcept { return at_; }

 private:
  alignas(T) unsigned char few_[Few * sizeof(T)];
  std::vector<T> many_;
  std::size_t n_;
  T* at_ = nullptr;
};

struct Outside {
  KeyId dependent;
  Ref identity;
  Ref key;
  std::uint64_t changes;
};

std::uint32_t get32(const unsigned char* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

using Names = std::vector<LoadPlan::Name>;

// The edges to other instances a store carries (`outside`), of its `n` entries, into `waiting`:
// those of the entries that are kept. -1 with the exception set.
template <class Kept>
[[gnu::noinline]] int read_outside(PyObject* outside, std::size_t n, Kept kept, std::vector<Outside>* waiting) {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(outside); ++i) {
    PyObject* e = PyTuple_GET_ITEM(outside, i);
    if (!PyTuple_Check(e) || PyTuple_GET_SIZE(e) != 4 || !is_identity(PyTuple_GET_ITEM(e, 1))) {
      return refuse_state("an edge to another instance is not (entry, identity, key, changes)");
    }
    const unsigned long place = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(e, 0));
    const unsigned long long changes = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(e, 3));
    if (PyErr_Occurred()) return -1;
    if (place >= n) return refuse_state("an edge to another instance names no entry");
    if (!kept(place)) continue;
    waiting->push_back(Outside{static_cast<KeyId>(place), Ref::add(PyTuple_GET_ITEM(e, 1)),
                               Ref::add(PyTuple_GET_ITEM(e, 2)), changes});
  }
  return 0;
}

// The edges to other instances of the store `link` is of, one instance at a time: those whose
// store is here already are made; the others wait for it on its identity (see import_store).
[[gnu::noinline]] int join_outside(std::vector<Outside>& waiting, StoreLink* link) {
  for (Outside& w : waiting) {
    auto* identity = reinterpret_cast<IdentityObject*>(w.identity.get());
    if (is_bound(identity)) {
      Ref b = Ref::adopt(owner_of(identity->link));
      if (b && join_edge(reinterpret_cast<BaseObject*>(b.get()), w.key.get(), link, w.dependent, w.changes,
                         identity->carried ? &identity->changes : nullptr) < 0) {
        return -1;
      }
      if (!b) {
        link->deliver(w.dependent);
        note_sent_to(link);
      }
      continue;
    }
    if (identity->pending == nullptr) identity->pending = new std::vector<PendingEdge>();
    identity->pending->push_back(PendingEdge{link, w.dependent, Ref::add(w.key.get()), w.changes});
    link->retain();
  }
  return 0;
}

// Installs a carried store (its parts, `count` of them) into `o`'s. `cls` is what travelling
// knows of o's class, `plan` the plan of the store's layout where an earlier load made one, and
// `names` the attribute names the state came with (a new plan keeps them).
int import_store(ModuleState* state, BaseObject* o, PyObject* const* parts, Py_ssize_t count,
                 const std::shared_ptr<ClassTravel>& cls,
                 const std::shared_ptr<const LoadPlan>& plan, Names* names) {
  if (count == 0) return 0;
  if (count != 3 && count != 6) return refuse_state("not a carried store");
  PyObject* meta = parts[0];
  PyObject* entries = parts[1];
  PyObject* prints = parts[2];
  PyObject* outside = count == 6 ? parts[3] : nullptr;
  PyObject* own = count == 6 ? parts[4] : Py_None;
  std::uint64_t own_changes = 0;
  if (count == 6) {
    own_changes = PyLong_AsUnsignedLongLong(parts[5]);
    if (own_changes == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) return -1;
  }
  if (!PyBytes_Check(meta) || !PyTuple_Check(entries) || !PyDict_Check(prints) ||
      (outside != nullptr && !PyTuple_Check(outside)) || (own != Py_None && !is_identity(own))) {
    return refuse_state("its parts are not of the carried kinds");
  }
  const auto* meta_bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(meta));
  const std::size_t meta_size = static_cast<std::size_t>(PyBytes_GET_SIZE(meta));
  if (meta_size < 5 || meta_bytes[0] != kTravelVersion) return refuse_state("it was carried by another version of corvane");
  const std::size_t n = get32(meta_bytes + 1);
  if (meta_size < 5 + n || (meta_size - 5 - n) % 8 != 0) return refuse_state("its states and edges do not match its keys");
  const unsigned char* code_bytes = meta_bytes + 5;
  const unsigned char* edge_start = meta_bytes + 5 + n;
  const std::size_t edge_size = meta_size - 5 - n;
  const Py_ssize_t entry_count = PyTuple_GET_SIZE(entries);

  return guarded(-1, [&]() -> int {
    // First, with no hold: which entries still stand (their method, its code, their binding),
    // and their keys, hashed afresh. This runs the arguments' __hash__ and the binding.
    const std::vector<std::pair<std::string, Ref>>& decorators = cls->decorators;
    struct Arrived {
      bool kept = false;
      std::optional<ValidationState> state;
      PyObject* value = nullptr;  // borrowed from `values`
      KeyView key;                // its items in `items` below, borrowed from `keys`
      Ref shape;                  // the verdict's shape, kept for the key (a plan keeps its own)
      KeyId id = 0;
    };
    // The plan of this layout, where it is one (its meta and prints the same objects); else a
    // new one is made for the loads after this one.
    const LoadPlan* known = plan && plan->prints.get() == prints && plan->entries.size() == n ? plan.get() : nullptr;
    std::shared_ptr<LoadPlan> fresh;
    if (known == nullptr && cls->kept) {
      fresh = std::make_shared<LoadPlan>();
      fresh->meta = Ref::add(meta);
      fresh->prints = Ref::add(prints);
      fresh->entries.resize(n);
    }
    // A few on the stack, more on the heap; the keys' items in one run.
    constexpr std::size_t kFew = 8;
    FewOrMany<Arrived, kFew> room(n);
    Arrived* arrived = room.get();
    // The keys' values are items of `entries`: fewer than it has.
    const std::size_t item_count = static_cast<std::size_t>(entry_count);
    KeyItem few_items[kFew];
    std::vector<KeyItem> more_items(item_count > kFew ? item_count : 0);
    KeyItem* next_items = item_count > kFew ? more_items.data() : few_items;
    KeyItem* const items_end = next_items + (item_count > kFew ? item_count : kFew);
    Py_ssize_t pos = 0;
    std::vector<PyObject*> forgotten_shapes;  // borrowed from `entries`
    for (std::size_t i = 0; i < n; ++i) {
      Arrived& a = arrived[i];
      const int code = code_bytes[i];
      if (code == kStaysBehind) continue;  // left behind where it came from: dropped
      if (code == kForgottenShape) {
        if (pos >= entry_count || !is_shape(PyTuple_GET_ITEM(entries, pos))) {
          return refuse_state("a forgotten shape is not a shape");
        }
        forgotten_shapes.push_back(PyTuple_GET_ITEM(entries, pos++));
        continue;
      }
      if (code > 7) return refuse_state("an entry's code is out of range");
      // Its shape, then its values, then its stored value.
      if (pos >= entry_count) return refuse_state("an entry does not start with a shape");
      PyObject* shape = PyTuple_GET_ITEM(entries, pos);
      // The plan's verdict holds for the very shape it was made for, while its method's
      // snapshot is the one it was judged under.
      const LoadPlan::Entry* pe = known != nullptr ? &known->entries[i] : nullptr;
      if (pe != nullptr &&
          (pe->carried.get() != shape ||
           (pe->decorator && reinterpret_cast<DecoratorObject*>(pe->decorator.get())->snapshot.load(
                                 std::memory_order_acquire) != pe->snap))) {
        pe = nullptr;
      }
      if (pe == nullptr && !is_shape(shape)) return refuse_state("an entry does not start with a shape");
      ++pos;
      const Py_ssize_t arity = PyTuple_GET_SIZE(PyTuple_GET_ITEM(shape, 1));
      if (pos + arity + ((code & 4) ? 1 : 0) > entry_count) return refuse_state("an entry ends early");
      PyObject* const* args = &PyTuple_GET_ITEM(entries, pos);
      pos += arity;
      if (code & 4) a.value = PyTuple_GET_ITEM(entries, pos++);
      const int s = code & 3;
      const bool judged = s != 3 || a.value != nullptr;
      if (!judged) a.value = nullptr;
      if (next_items + arity > items_end) return refuse_state("a key's values do not match its shape");
      LoadPlan::Entry* record = fresh ? &fresh->entries[i] : nullptr;
      PyObject* long_shape = nullptr;
      const Py_uhash_t* name_lanes = nullptr;
      Py_uhash_t method_lane = 0;
      if (pe != nullptr) {
        // Dropped: its method is gone or changed, or its key no longer binds; its dependents
        // arrive invalid.
        if (pe->judged && !pe->stands) continue;
        long_shape = pe->shape.get();
        name_lanes = pe->name_lanes;
        method_lane = pe->method_lane;
      } else if (judged) {
        ShapeVerdict verdict;
        if (judge_shape(state->travel, o, shape, prints, decorators, &verdict) < 0) return -1;
        if (record != nullptr) {
          record->carried = Ref::add(shape);
          record->decorator = Ref::add(verdict.decorator.get());
          record->snap = verdict.snap;
          record->judged = true;
          record->stands = verdict.stands;
          record->shape = Ref::add(verdict.shape.get());
          record->name_lanes = verdict.name_lanes;
          record->method_lane = verdict.method_lane;
        }
        if (!verdict.stands) continue;
        a.shape = std::move(verdict.shape);
        long_shape = a.shape.get();
        name_lanes = verdict.name_lanes;
        method_lane = verdict.method_lane;
      } else if (record != nullptr) {
        record->carried = Ref::add(shape);
      }
      if (judged && s != 3) a.state = static_cast<ValidationState>(s);
      if (pe != nullptr && arity == 0 && pe->hash != -1) {
        // A key without arguments hashes as its shape alone, which the plan did once.
        a.key.method_name = PyTuple_GET_ITEM(shape, 0);
        a.key.shape = long_shape != nullptr ? long_shape : shape;
        a.key.items = next_items;
        a.key.count = 0;
        a.key.hash = pe->hash;
      } else {
        if (fill_key(&a.key, next_items, shape, args, long_shape, name_lanes, method_lane) < 0) return -1;
        if (record != nullptr && arity == 0) record->hash = a.key.hash;
      }
      next_items += arity;
      a.kept = true;
    }
    for (std::size_t at = 0; at < edge_size; at += 8) {
      if (get32(edge_start + at) >= n || get32(edge_start + at + 4) >= n) return refuse_state("an edge names no entry");
    }
    std::vector<Outside> waiting;
    if (outside != nullptr && read_outside(outside, n, [&](std::size_t place) { return arrived[place].kept; }, &waiting) < 0) {
      return -1;
    }

    // Then, with the store held exclusively: the keys, states, values and edges go in; what
    // depended on a dropped entry (or on two keys that met as one) is invalidated, as a clear
    // would.
    StoreLink* link = nullptr;
    {
      StoreHold hold(o, StoreHold::Exclusive);
      if (!hold.ok()) return -1;
      Store* store = ensure_store(o);
      if (store == nullptr) return -1;
      RecordCore& core = store->core();
      for (PyObject* shape : forgotten_shapes) store->records.note_forgotten_shape(shape);
      std::vector<KeyId> bad;
      // A key new to the store takes the next id; one that is not met either a key the store
      // had already or another carried key, which the carried keys before it tell.
      for (std::size_t i = 0; i < n; ++i) {
        Arrived& a = arrived[i];
        if (!a.kept) continue;
        const KeyId next = store->records.next_id();  // a forgotten id, or one past the last
        if (store->intern(a.key, &a.id) < 0) return -1;
        if (a.id == next) continue;
        for (std::size_t j = 0; j < i; ++j) {
          if (!arrived[j].kept || arrived[j].id != a.id) continue;
          // Two keys met as one: neither is trusted, and what depends on either arrives invalid.
          bad.push_back(a.id);
          arrived[j].kept = false;
          a.kept = false;
          break;
        }
      }
      for (std::size_t i = 0; i < n; ++i) {
        Arrived& a = arrived[i];
        if (!a.kept) continue;
        core.restore_key(a.id, a.state);
        if (a.value != nullptr) {
          Ref previous = store->store_value(a.id, Ref::add(a.value));
          previous.reset();  // CAUTION: finalizer; the store is whole
        }
      }
      for (std::size_t e = 0; e < edge_size; e += 8) {
        const std::uint32_t dep = get32(edge_start + e), dependent = get32(edge_start + e + 4);
        const Arrived& d = arrived[dep];
        const Arrived& m = arrived[dependent];
        if (!m.kept) continue;
        if (d.kept) {
          core.record_runtime_dependency(m.id, d.id);
        } else {
          bad.push_back(m.id);  // what it was computed from did not arrive
        }
      }
      for (Outside& w : waiting) w.dependent = arrived[w.dependent].id;
      for (KeyId id : bad) store->invalidate_from(id);
      if (!waiting.empty() || own != Py_None) {
        link = link_for(o, *store);
        if (link == nullptr) return -1;
        link->retain();
      }
    }
    std::unique_ptr<StoreLink, void (*)(StoreLink*)> keep(link, [](StoreLink* l) {
      if (l != nullptr) l->release();
    });

    // Last, one instance at a time: the edges to other instances whose store is here already
    // are made; the others wait for it on its identity, which makes them when that store
    // arrives, and invalidates their dependents if the load ends without it. Then this store's
    // own identity is bound, making the edges that waited for it.
    if (!waiting.empty() && join_outside(waiting, link) < 0) return -1;
    if (own != Py_None && !is_bound(reinterpret_cast<IdentityObject*>(own))) {
      if (bind_identity(o, reinterpret_cast<IdentityObject*>(own), own_changes) < 0) return -1;
    }
    settle_sent();
    if (fresh) {
      fresh->names = std::move(*names);
      keep_plan(state->travel, *cls, std::move(fresh));
    }
    return 0;
  });
}

// ---- the pickle protocol ----------------------------------------------------------------------


// Whether `o` is the tag of a state our reduction made.
bool is_state_tag(PyObject* o) noexcept {
  constexpr std::size_t n = std::char_traits<char>::length(kStateTag);
  return PyUnicode_CheckExact(o) && PyUnicode_IS_COMPACT_ASCII(o) && static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)) == n &&
         std::memcmp(PyUnicode_DATA(o), kStateTag, n) == 0;
}

// Sets the default state, as pickle does for an object without __setstate__: the dict's items
// into the instance's __dict__, the slots' values as attributes.
// Whether no class in `type`'s MRO gives `name` a data descriptor (a str). -1 with the
// exception set.
int plain_name(PyTypeObject* type, PyObject* name) {
  PyObject* mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return 0;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    Ref dict = Ref::adopt(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
    if (!dict) continue;
    PyObject* found = nullptr;
    const int got = PyDict_GetItemRef(dict.get(), name, &found);
    if (got < 0) return -1;
    if (got == 0) continue;
    const bool data = Py_TYPE(found)->tp_descr_set != nullptr;
    Py_DECREF(found);
    return data ? 0 : 1;
  }
  return 1;
}

// `plan`, where given, knows the names of an earlier state of this layout; `names`, where
// given, gets each name of this one (see LoadPlan::Name). A plain name of a known plan goes in
// as an attribute, which an instance whose dict was never made keeps in its own values (no dict
// is made for it); any other into the instance's dict, as pickle does it.
int apply_default_state(PyObject* self, PyObject* state, const LoadPlan* plan = nullptr, Names* names = nullptr) {
  if (state == Py_None) return 0;
  PyObject* dict_state = state;
  PyObject* slot_state = nullptr;
  if (PyTuple_Check(state) && PyTuple_GET_SIZE(state) == 2) {
    dict_state = PyTuple_GET_ITEM(state, 0);
    slot_state = PyTuple_GET_ITEM(state, 1);
  }
  if (dict_state != Py_None) {
    if (!PyDict_Check(dict_state)) {
      PyErr_SetString(PyExc_TypeError, "state is not a dictionary");
      return -1;
    }
    const bool has_dict = (Py_TYPE(self)->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0;
    Ref inst_dict;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict_state, &pos, &k, &v)) {
      PyObject* key = k;
      Ref interned;
      bool plain = false;
      const LoadPlan::Name* known = nullptr;
      if (plan != nullptr) {
        for (const LoadPlan::Name& n : plan->names) {
          if (n.came.get() == k) {
            known = &n;
            break;
          }
        }
      }
      if (known != nullptr) {
        key = known->interned.get();
        plain = known->plain;
      } else if (PyUnicode_CheckExact(k)) {
        PyObject* made = Py_NewRef(k);
        PyUnicode_InternInPlace(&made);
        interned = Ref::adopt(made);
        key = made;
        if (names != nullptr) {
          const int p = plain_name(Py_TYPE(self), made);
          if (p < 0) return -1;
          names->push_back(LoadPlan::Name{Ref::add(k), Ref::add(made), p == 1});
        }
      }
      if (plain && has_dict) {
        if (PyObject_GenericSetAttr(self, key, v) < 0) return -1;
        continue;
      }
      if (!inst_dict) {
        inst_dict = Ref::adopt(PyObject_GenericGetDict(self, nullptr));
        if (!inst_dict) return -1;
      }
      if (PyObject_SetItem(inst_dict.get(), key, v) < 0) return -1;
    }
  }
  if (slot_state != nullptr && slot_state != Py_None) {
    if (!PyDict_Check(slot_state)) {
      PyErr_SetString(PyExc_TypeError, "slot state is not a dictionary");
      return -1;
    }
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(slot_state, &pos, &k, &v)) {
      if (PyObject_SetAttr(self, k, v) < 0) return -1;
    }
  }
  return 0;
}

}  // namespace

PyTypeObject* make_identity_type(PyObject* module) noexcept {
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &identity_spec, nullptr));
}

TravelCaches* make_travel_caches() noexcept {
  auto* c = new (std::nothrow) TravelCaches();
  if (c == nullptr) PyErr_NoMemory();
  return c;
}

int traverse_travel_caches(TravelCaches* c, visitproc visit, void* arg) noexcept {
  // Every thread is stopped or waits outside these locks while the collector visits (each part
  // is changed only with its lock held and no Python code running).
  if (const Protocol* p = c->protocol) {
    Py_VISIT(p->newobj.get());
    Py_VISIT(p->getstate.get());
    Py_VISIT(p->reduce_ex.get());
  }
  if (const ClassTravel* k = c->last_class.get()) {
    for (const auto& [name, decorator] : k->decorators) Py_VISIT(decorator.get());
    Py_VISIT(k->prints.get());
    Py_VISIT(k->newobj_args.get());
    Py_VISIT(k->last_meta.get());
    for (const auto& plan : k->plans) {
      if (!plan) continue;
      Py_VISIT(plan->meta.get());
      Py_VISIT(plan->prints.get());
      for (const LoadPlan::Entry& e : plan->entries) {
        Py_VISIT(e.carried.get());
        Py_VISIT(e.decorator.get());
        Py_VISIT(e.shape.get());
      }
      for (const LoadPlan::Name& n : plan->names) {
        Py_VISIT(n.came.get());
        Py_VISIT(n.interned.get());
      }
    }
  }
  if (c->prints != nullptr) {
    for (const auto& [code, entry] : *c->prints) Py_VISIT(entry.first.get());
  }
  if (c->verdicts != nullptr) {
    for (const ShapeVerdict& v : *c->verdicts) {
      Py_VISIT(v.carried.get());
      Py_VISIT(v.prints.get());
      Py_VISIT(v.decorator.get());
      Py_VISIT(v.shape.get());
    }
  }
  return 0;
}

void clear_travel_caches(TravelCaches* c) noexcept {
  // Taken out under the locks, released after them: a release may run finalizers.
  PyMutex_Lock(&c->protocol_lock);
  std::unique_ptr<Protocol> protocol(c->protocol);
  c->protocol = nullptr;
  PyMutex_Unlock(&c->protocol_lock);
  PyMutex_Lock(&c->classes_lock);
  std::shared_ptr<ClassTravel> last = std::move(c->last_class);
  PyMutex_Unlock(&c->classes_lock);
  PyMutex_Lock(&c->prints_lock);
  std::unique_ptr<std::unordered_map<PyObject*, std::pair<Ref, Ref>>> prints(c->prints);
  c->prints = nullptr;
  PyMutex_Unlock(&c->prints_lock);
  PyMutex_Lock(&c->verdicts_lock);
  std::unique_ptr<std::vector<ShapeVerdict>> verdicts(c->verdicts);
  c->verdicts = nullptr;
  PyMutex_Unlock(&c->verdicts_lock);
}

void free_travel_caches(TravelCaches* c) noexcept {
  if (c == nullptr) return;
  clear_travel_caches(c);
  delete c;
}

int traverse_travel_notes(const Store& store, visitproc visit, void* arg) noexcept {
  const TravelNotes* notes = store.travel.load(std::memory_order_acquire);
  if (notes == nullptr) return 0;
  Py_VISIT(notes->identity.load(std::memory_order_acquire));
  return 0;
}

void release_travel_notes(Store& store) noexcept {
  TravelNotes* notes = store.travel.exchange(nullptr, std::memory_order_acq_rel);
  if (notes == nullptr) return;
  PyObject* identity = notes->identity.exchange(nullptr);
  delete notes;  // CAUTION: releases the awaited identities
  Py_XDECREF(identity);
}


PyObject* base_reduce_ex(PyObject* self, PyObject* protocol) noexcept {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyTypeObject* type = Py_TYPE(self);
    ModuleState* module_state = travel_state(type);
    if (module_state == nullptr) return nullptr;
    Protocol proto;
    if (!protocol_objects(module_state->travel, &proto)) return nullptr;
    const Protocol* p = &proto;
    std::shared_ptr<ClassTravel> cls = class_travel(module_state, type);
    if (!cls) return nullptr;
    if (cls->way == ClassTravel::OwnReduce) return PyObject_CallMethod(self, "__reduce__", nullptr);
    if (cls->way == ClassTravel::OwnState) return PyObject_CallFunctionObjArgs(p->reduce_ex.get(), self, protocol, nullptr);
    // copyreg.__newobj__(cls, *args) at every protocol: the lower ones reach it as a function.
    Ref args;
    if (cls->getnewargs) {
      Ref extra = Ref::adopt(PyObject_CallMethod(self, "__getnewargs__", nullptr));
      if (!extra) return nullptr;
      if (!PyTuple_Check(extra.get())) {
        PyErr_Format(PyExc_TypeError, "__getnewargs__ should return a tuple, not '%.200s'", Py_TYPE(extra.get())->tp_name);
        return nullptr;
      }
      Ref cls_tuple = Ref::adopt(PyTuple_Pack(1, reinterpret_cast<PyObject*>(type)));
      if (!cls_tuple) return nullptr;
      args = Ref::adopt(PySequence_Concat(cls_tuple.get(), extra.get()));
    } else {
      args = Ref::add(cls->newobj_args.get());
    }
    if (!args) return nullptr;
    Ref attrs = Ref::adopt(PyObject_CallOneArg(p->getstate.get(), self));
    if (!attrs) return nullptr;
    // A class that sets its own state gets what object's state would be, never the store's.
    if (cls->way == ClassTravel::OwnSetState) return PyTuple_Pack(3, p->newobj.get(), args.get(), attrs.get());
    Parts parts;
    if (!export_store(module_state, reinterpret_cast<BaseObject*>(self), cls, &parts)) return nullptr;
    // (tag, the attributes' state, the store's parts...): one tuple, written flat.
    Ref state = Ref::adopt(PyTuple_New(static_cast<Py_ssize_t>(2 + parts.size())));
    if (!state) return nullptr;
    PyTuple_SET_ITEM(state.get(), 0, Py_NewRef(p->tag.get()));
    PyTuple_SET_ITEM(state.get(), 1, attrs.release());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      PyTuple_SET_ITEM(state.get(), static_cast<Py_ssize_t>(2 + i), parts.items[i].release());
    }
    return PyTuple_Pack(3, p->newobj.get(), args.get(), state.get());
  });
}

PyObject* base_setstate(PyObject* self, PyObject* state) noexcept {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (PyTuple_Check(state) && PyTuple_GET_SIZE(state) >= 2 && is_state_tag(PyTuple_GET_ITEM(state, 0))) {
      const Py_ssize_t count = PyTuple_GET_SIZE(state) - 2;
      if (count == 0) {
        if (apply_default_state(self, PyTuple_GET_ITEM(state, 1)) < 0) return nullptr;
        Py_RETURN_NONE;
      }
      ModuleState* module_state = travel_state(Py_TYPE(self));
      if (module_state == nullptr) return nullptr;
      std::shared_ptr<const LoadPlan> plan;
      std::shared_ptr<ClassTravel> cls = class_travel(module_state, Py_TYPE(self), PyTuple_GET_ITEM(state, 2), &plan);
      if (!cls) return nullptr;
      Names names;
      if (apply_default_state(self, PyTuple_GET_ITEM(state, 1), plan.get(), plan ? nullptr : &names) < 0) return nullptr;
      if (import_store(module_state, reinterpret_cast<BaseObject*>(self), &PyTuple_GET_ITEM(state, 2), count, cls, plan,
                       &names) < 0) {
        return nullptr;
      }
      Py_RETURN_NONE;
    }
    if (apply_default_state(self, state) < 0) return nullptr;
    Py_RETURN_NONE;
  });
}

}  // namespace corvane
