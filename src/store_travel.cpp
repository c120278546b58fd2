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

// The caches below hold objects of the interpreter that made them: only the main interpreter
// keeps them; any other looks afresh.
bool in_main_interpreter() noexcept { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

// Objects every reduction uses.
struct Protocol {
  Ref newobj;     // copyreg.__newobj__
  Ref getstate;   // object.__getstate__
  Ref reduce_ex;  // object.__reduce_ex__
  Ref tag;        // kStateTag, one str for every pickle
  Ref version;
};
Protocol* g_protocol = nullptr;  // the main interpreter's, kept for its lifetime
PyMutex g_protocol_lock{};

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

// Fills `p` (new references each). False with the exception set.
bool protocol_objects(Protocol* p) {
  if (!in_main_interpreter()) return look_up_protocol(p);
  PyMutex_Lock(&g_protocol_lock);
  if (g_protocol == nullptr) {
    auto* made = new (std::nothrow) Protocol();
    if (made == nullptr || !look_up_protocol(made)) {
      PyMutex_Unlock(&g_protocol_lock);
      delete made;
      if (!PyErr_Occurred()) PyErr_NoMemory();
      return false;
    }
    g_protocol = made;
  }
  p->newobj = Ref::add(g_protocol->newobj.get());
  p->getstate = Ref::add(g_protocol->getstate.get());
  p->reduce_ex = Ref::add(g_protocol->reduce_ex.get());
  p->tag = Ref::add(g_protocol->tag.get());
  p->version = Ref::add(g_protocol->version.get());
  PyMutex_Unlock(&g_protocol_lock);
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
    {Py_tp_methods, identity_methods},
    {0, nullptr},
};

PyType_Spec identity_spec = {"corvane._StoreIdentity", sizeof(IdentityObject), 0, Py_TPFLAGS_DEFAULT,
                             identity_slots};

std::atomic<PyTypeObject*> g_identity{nullptr};
PyMutex g_identity_lock{};

bool is_identity(PyObject* o) noexcept {
  PyTypeObject* t = g_identity.load(std::memory_order_acquire);
  return t != nullptr && Py_TYPE(o) == t;
}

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
  PyTypeObject* type = get_identity_type();
  if (type == nullptr) return nullptr;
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

// The fingerprints already worked out, by code object (kept alive here, so that an address is
// never reused for another code object while it is a key).
struct PrintCache {
  PyMutex lock{};
  std::unordered_map<PyObject*, std::pair<Ref, Ref>>* map = nullptr;  // code -> (code, print)
};
PrintCache g_prints;

// The fingerprint of `code` as a str; nullptr with the exception set.
Ref code_print(PyObject* code) {
  const bool cached = in_main_interpreter();
  if (!cached) {
    Fingerprint f;
    if (fold(f, code, 0) < 0) return Ref();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(f.h));
    return Ref::adopt(PyUnicode_FromString(text));
  }
  PyMutex_Lock(&g_prints.lock);
  if (g_prints.map != nullptr) {
    auto found = g_prints.map->find(code);
    if (found != g_prints.map->end()) {
      Ref print = Ref::add(found->second.second.get());
      PyMutex_Unlock(&g_prints.lock);
      return print;
    }
  }
  PyMutex_Unlock(&g_prints.lock);
  Fingerprint f;
  if (fold(f, code, 0) < 0) return Ref();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(f.h));
  Ref print = Ref::adopt(PyUnicode_FromString(text));
  if (!print) return Ref();
  PyMutex_Lock(&g_prints.lock);
  if (g_prints.map == nullptr) g_prints.map = new std::unordered_map<PyObject*, std::pair<Ref, Ref>>();
  g_prints.map->try_emplace(code, Ref::add(code), Ref::add(print.get()));
  PyMutex_Unlock(&g_prints.lock);
  return print;
}

// The fingerprint of a decorated callable: the code along its __wrapped__ chain, or for a
// callable without code, its type's name.
Ref method_print(PyObject* func) {
  Fingerprint f;
  Ref current = Ref::add(func);
  for (int i = 0; i < 100 && current; ++i) {
    PyObject* code_raw = nullptr;
    if (PyObject_GetOptionalAttrString(current.get(), "__code__", &code_raw) < 0) return Ref();
    Ref code = Ref::adopt(code_raw);
    if (code && PyCode_Check(code.get())) {
      Ref one = code_print(code.get());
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
};
PyMutex g_classes_lock{};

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

int work_out_class(PyTypeObject* type, ClassTravel* c) {
  // The class's own reduction wins, as object lets it; so do its own __getstate__ and
  // __setstate__: then the state is the class's business, and the reduction is object's.
  Ref object_reduce = object_attr("__reduce__");
  Ref object_getstate = object_attr("__getstate__");
  Ref base_setstate_attr = get_attr(reinterpret_cast<PyObject*>(get_base_type()), "__setstate__");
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
    Ref print = method_print(d->func.get());
    if (!print || PyDict_SetItem(c->prints.get(), d->name.get(), print.get()) < 0) return -1;
    PyObject* func = d->func.get();
    c->code_of.emplace_back(func, PyFunction_Check(func) ? PyFunction_GET_CODE(func) : nullptr);
    if (!d->travels) c->staying.push_back(d->name.get());
  }
  return 0;
}

// What travelling knows of `type` (shared; it stays valid while the caller holds `keep`).
// nullptr with the exception set.
std::shared_ptr<ClassTravel> class_travel(PyTypeObject* type) {
  static std::shared_ptr<ClassTravel>* last = nullptr;
  const bool cached = in_main_interpreter();
  if (cached) PyMutex_Lock(&g_classes_lock);
  if (!cached) {
    auto made = std::make_shared<ClassTravel>();
    if (work_out_class(type, made.get()) < 0) return nullptr;
    return made;
  }
  if (last != nullptr && *last && travel_current(**last, type)) {
    std::shared_ptr<ClassTravel> known = *last;
    PyMutex_Unlock(&g_classes_lock);
    return known;
  }
  PyMutex_Unlock(&g_classes_lock);
  auto made = std::make_shared<ClassTravel>();
  if (work_out_class(type, made.get()) < 0) return nullptr;
  if (PyUnstable_Type_AssignVersionTag(type)) {
    made->type = type;
    made->version = type->tp_version_tag;
    std::shared_ptr<ClassTravel> replaced;
    PyMutex_Lock(&g_classes_lock);
    if (last == nullptr) last = new std::shared_ptr<ClassTravel>();
    replaced = std::move(*last);
    *last = made;
    PyMutex_Unlock(&g_classes_lock);
    // `replaced` goes here, outside the lock (its release may free Python objects).
  }
  return made;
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
bool export_store(BaseObject* o, const std::shared_ptr<ClassTravel>& cls, Parts* parts) {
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

int refuse_state(const char* what) {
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
PyMutex g_verdicts_lock{};
std::vector<ShapeVerdict>* g_verdicts = nullptr;
constexpr std::size_t kMaxVerdicts = 64;

int judge_shape(BaseObject* o, PyObject* carried, PyObject* prints,
                const std::vector<std::pair<std::string, Ref>>& decorators, ShapeVerdict* out) {
  PyTypeObject* type = Py_TYPE(o);
  const bool cached = in_main_interpreter();
  if (cached) {
    // Known already for this carried shape, this class as it is, and its method as it is.
    PyMutex_Lock(&g_verdicts_lock);
    if (g_verdicts != nullptr) {
      for (const ShapeVerdict& v : *g_verdicts) {
        if (v.carried.get() == carried && v.prints.get() == prints && v.type == type && v.version != 0 &&
            v.version == type->tp_version_tag &&
            (!v.decorator || reinterpret_cast<DecoratorObject*>(v.decorator.get())->snapshot.load(
                                 std::memory_order_acquire) == v.snap)) {
          out->stands = v.stands;
          out->shape = Ref::add(v.shape.get());
          out->name_lanes = v.name_lanes;
          out->method_lane = v.method_lane;
          PyMutex_Unlock(&g_verdicts_lock);
          return 0;
        }
      }
    }
    PyMutex_Unlock(&g_verdicts_lock);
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
    Ref now = method_print(d->func.get());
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
  out->stands = v.stands;
  out->shape = Ref::add(v.shape.get());
  out->name_lanes = v.name_lanes;
  out->method_lane = v.method_lane;
  if (!cached) return 0;
  PyMutex_Lock(&g_verdicts_lock);
  std::vector<ShapeVerdict>* dropped = nullptr;
  if (g_verdicts == nullptr) g_verdicts = new (std::nothrow) std::vector<ShapeVerdict>();
  if (g_verdicts != nullptr && g_verdicts->size() >= kMaxVerdicts) {
    dropped = g_verdicts;
    g_verdicts = new (std::nothrow) std::vector<ShapeVerdict>();
  }
  if (g_verdicts != nullptr) {
    try {
      g_verdicts->push_back(std::move(v));
    } catch (...) {
    }
  }
  PyMutex_Unlock(&g_verdicts_lock);
  delete dropped;
  return 0;
}

// Fills `key` from a carried key's parts, under `shape` (and its lanes) when given, the carried
// one otherwise. May throw std::bad_alloc; -1 with the exception of a value's __hash__.
int fill_key(KeyView* key, KeyItem* items, PyObject* carried_shape, PyObject* const* values,
             const ShapeVerdict* verdict) {
  PyObject* params = PyTuple_GET_ITEM(carried_shape, 1);
  const std::size_t n = static_cast<std::size_t>(PyTuple_GET_SIZE(params));
  const bool known = verdict != nullptr && verdict->shape;
  key->method_name = PyTuple_GET_ITEM(carried_shape, 0);
  key->shape = known ? verdict->shape.get() : carried_shape;
  for (std::size_t i = 0; i < n; ++i) items[i] = KeyItem{PyTuple_GET_ITEM(params, static_cast<Py_ssize_t>(i)), values[i]};
  key->items = items;
  key->count = n;
  return hash_key_view(key, known ? verdict->name_lanes : nullptr, known ? verdict->method_lane : 0);
}

// An edge from `key` of `b` (a carried key) to `dependent_id` of the store of `dependent`, made
// now that both are here. The dependent is sent an invalidation where the key did not arrive, or
// the store changed after the dependent was written. 0, or -1 with the exception set.
// `written` is the count of changes `b`'s store had when the dependent was written; `known`, the
// count the store came with (a store that arrived), or none for a live one, whose own count then
// tells. A store that changed in between leaves the dependent invalid.
int join_edge(BaseObject* b, PyObject* key, StoreLink* dependent, KeyId dependent_id, std::uint64_t written,
              const std::uint64_t* known) {
  PyObject* shape;
  PyObject* const* values;
  if (!key_parts(key, &shape, &values)) return -1;
  return guarded(-1, [&]() -> int {
    KeyView pk;
    std::vector<KeyItem> items(static_cast<std::size_t>(PyTuple_GET_SIZE(PyTuple_GET_ITEM(shape, 1))));
    if (fill_key(&pk, items.data(), shape, values, nullptr) < 0) return -1;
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
int bind_identity(BaseObject* b, IdentityObject* identity, std::uint64_t changes) {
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

struct Outside {
  KeyId dependent;
  Ref identity;
  Ref key;
  std::uint64_t changes;
};

std::uint32_t get32(const unsigned char* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

int import_store(BaseObject* o, PyObject* const* parts, Py_ssize_t count) {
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
    std::shared_ptr<ClassTravel> cls = class_travel(Py_TYPE(o));
    if (!cls) return -1;
    const std::vector<std::pair<std::string, Ref>>& decorators = cls->decorators;
    struct Arrived {
      bool kept = false;
      std::optional<ValidationState> state;
      PyObject* value = nullptr;  // borrowed from `values`
      KeyView key;                // its items in `items` below, borrowed from `keys`
      Ref shape;                  // the verdict's shape, kept for the key
      KeyId id = 0;
    };
    // A few on the stack, more on the heap; the keys' items in one run.
    constexpr std::size_t kFew = 8;
    Arrived few[kFew];
    std::vector<Arrived> many(n > kFew ? n : 0);
    Arrived* arrived = n > kFew ? many.data() : few;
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
      if (pos >= entry_count || !is_shape(PyTuple_GET_ITEM(entries, pos))) {
        return refuse_state("an entry does not start with a shape");
      }
      PyObject* shape = PyTuple_GET_ITEM(entries, pos++);
      const Py_ssize_t arity = PyTuple_GET_SIZE(PyTuple_GET_ITEM(shape, 1));
      if (pos + arity + ((code & 4) ? 1 : 0) > entry_count) return refuse_state("an entry ends early");
      PyObject* const* args = &PyTuple_GET_ITEM(entries, pos);
      pos += arity;
      if (code & 4) a.value = PyTuple_GET_ITEM(entries, pos++);
      const int s = code & 3;
      ShapeVerdict verdict;
      const bool judged = s != 3 || a.value != nullptr;
      if (judged) {
        if (judge_shape(o, shape, prints, decorators, &verdict) < 0) return -1;
        // Dropped: its method is gone or changed, or its key no longer binds; its dependents
        // arrive invalid.
        if (!verdict.stands) continue;
        if (s != 3) a.state = static_cast<ValidationState>(s);
      } else {
        a.value = nullptr;
      }
      a.shape = std::move(verdict.shape);
      if (next_items + arity > items_end) return refuse_state("a key's values do not match its shape");
      if (fill_key(&a.key, next_items, shape, args, judged ? &verdict : nullptr) < 0) return -1;
      next_items += arity;
      if (judged && a.shape) a.key.shape = a.shape.get();
      a.kept = true;
    }
    for (std::size_t at = 0; at < edge_size; at += 8) {
      if (get32(edge_start + at) >= n || get32(edge_start + at + 4) >= n) return refuse_state("an edge names no entry");
    }
    std::vector<Outside> waiting;
    for (Py_ssize_t i = 0; outside != nullptr && i < PyTuple_GET_SIZE(outside); ++i) {
      PyObject* e = PyTuple_GET_ITEM(outside, i);
      if (!PyTuple_Check(e) || PyTuple_GET_SIZE(e) != 4 || !is_identity(PyTuple_GET_ITEM(e, 1))) {
        return refuse_state("an edge to another instance is not (entry, identity, key, changes)");
      }
      const unsigned long place = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(e, 0));
      const unsigned long long changes = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(e, 3));
      if (PyErr_Occurred()) return -1;
      if (place >= n) return refuse_state("an edge to another instance names no entry");
      if (!arrived[place].kept) continue;
      waiting.push_back(Outside{static_cast<KeyId>(place), Ref::add(PyTuple_GET_ITEM(e, 1)),
                                Ref::add(PyTuple_GET_ITEM(e, 2)), changes});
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
    if (own != Py_None && !is_bound(reinterpret_cast<IdentityObject*>(own))) {
      if (bind_identity(o, reinterpret_cast<IdentityObject*>(own), own_changes) < 0) return -1;
    }
    settle_sent();
    return 0;
  });
}

// ---- the pickle protocol ----------------------------------------------------------------------


// Sets the default state, as pickle does for an object without __setstate__: the dict's items
// into the instance's __dict__, the slots' values as attributes.
int apply_default_state(PyObject* self, PyObject* state) {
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
    Ref inst_dict = Ref::adopt(PyObject_GenericGetDict(self, nullptr));
    if (!inst_dict) return -1;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict_state, &pos, &k, &v)) {
      Ref key = Ref::add(k);
      if (PyUnicode_CheckExact(k)) {
        PyObject* interned = Py_NewRef(k);
        PyUnicode_InternInPlace(&interned);
        key = Ref::adopt(interned);
      }
      if (PyObject_SetItem(inst_dict.get(), key.get(), v) < 0) return -1;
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

PyTypeObject* get_identity_type() noexcept {
  PyMutex_Lock(&g_identity_lock);
  PyTypeObject* t = g_identity.load(std::memory_order_relaxed);
  if (t == nullptr) {
    t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&identity_spec));
    g_identity.store(t, std::memory_order_release);
  }
  PyMutex_Unlock(&g_identity_lock);
  return t;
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
    Protocol proto;
    if (!protocol_objects(&proto)) return nullptr;
    const Protocol* p = &proto;
    std::shared_ptr<ClassTravel> cls = class_travel(type);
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
    if (!export_store(reinterpret_cast<BaseObject*>(self), cls, &parts)) return nullptr;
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
    if (PyTuple_Check(state) && PyTuple_GET_SIZE(state) >= 2 && PyUnicode_Check(PyTuple_GET_ITEM(state, 0)) &&
        PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(state, 0), kStateTag) == 0) {
      if (apply_default_state(self, PyTuple_GET_ITEM(state, 1)) < 0) return nullptr;
      if (import_store(reinterpret_cast<BaseObject*>(self), &PyTuple_GET_ITEM(state, 2), PyTuple_GET_SIZE(state) - 2) < 0) {
        return nullptr;
      }
      Py_RETURN_NONE;
    }
    if (apply_default_state(self, state) < 0) return nullptr;
    Py_RETURN_NONE;
  });
}

}  // namespace corvane
