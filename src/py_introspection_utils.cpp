// Call keys, source analysis and the serialisable-signature rule.
#include "py_introspection_utils.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <unordered_set>

#include "arguments.h"

namespace corvane {

// ---- utility calls ---------------------------------------------------------------------------

Ref import_module(const char* name) noexcept {
  Ref n = Ref::adopt(PyUnicode_FromString(name));
  if (!n) return Ref();
  return Ref::adopt(PyImport_Import(n.get()));
}

Ref get_attr(PyObject* obj, const char* name) noexcept {
  return Ref::adopt(PyObject_GetAttrString(obj, name));
}

Ref call0(PyObject* callable) noexcept { return Ref::adopt(PyObject_CallNoArgs(callable)); }

Ref call1(PyObject* callable, PyObject* arg) noexcept {
  return Ref::adopt(PyObject_CallOneArg(callable, arg));
}

namespace {

// inspect.signature(func, annotation_format=annotationlib.Format.STRING), for a callable whose
// signature only inspect can tell: one that is not a Python function (nor a chain of them), or
// whose end function has a __partialmethod__ or a __text_signature__. Binding needs the
// parameters only, never their annotations, so the signature is asked for in the format that
// evaluates the least: with STRING, inspect turns the annotations into source text, running a
// compiler-made __annotate__ against a namespace in which every name is a stand-in. It still
// calls such an __annotate__ once with the real globals first, to see which formats it supports,
// and ignores whatever that raises; which is why Python functions, and chains of them, never
// come here (code_signature). FORWARDREF would evaluate them with the real globals and keep the
// result on the function; VALUE, the default, fails on any name that cannot be resolved.
Ref unevaluated_signature(PyObject* func) noexcept {
  Ref inspect = import_module("inspect");
  if (!inspect) return Ref();
  Ref signature = get_attr(inspect.get(), "signature");
  if (!signature) return Ref();
  Ref annotationlib = import_module("annotationlib");
  if (!annotationlib) return Ref();
  Ref format = get_attr(annotationlib.get(), "Format");
  if (!format) return Ref();
  Ref string_format = get_attr(format.get(), "STRING");
  if (!string_format) return Ref();
  Ref kwnames = Ref::adopt(Py_BuildValue("(s)", "annotation_format"));
  if (!kwnames) return Ref();
  PyObject* argv[] = {func, string_format.get()};
  return Ref::adopt(PyObject_Vectorcall(signature.get(), argv, 1, kwnames.get()));
}

// inspect.Parameter(name, kind) or inspect.Parameter(name, kind, default=value), appended to
// `params`.
int add_parameter(PyObject* params, PyObject* parameter_type, PyObject* name, PyObject* kind,
                  PyObject* default_value) noexcept {
  PyObject* argv[] = {name, kind, default_value};
  Ref kwnames;
  if (default_value != nullptr) {
    kwnames = Ref::adopt(Py_BuildValue("(s)", "default"));
    if (!kwnames) return -1;
  }
  Ref param = Ref::adopt(PyObject_Vectorcall(parameter_type, argv, 2, kwnames.get()));
  if (!param) return -1;
  return PyList_Append(params, param.get());
}

// The signature inspect makes of the end function from its code object and defaults, step by
// step as inspect's own _signature_from_function makes it (Python's slicing rules included,
// for defaults longer than the parameters), but without reading the annotations: the same
// parameters, kinds and defaults, so that binding through it gives inspect's arguments and
// inspect's errors. Everything comes from what the snapshot read.
Ref code_signature(const FunctionSnapshot& snap) noexcept {
  const FunctionFields& end = snap.end();
  auto* co = reinterpret_cast<PyCodeObject*>(end.code.get());
  Ref inspect = import_module("inspect");
  if (!inspect) return Ref();
  Ref parameter = get_attr(inspect.get(), "Parameter");
  if (!parameter) return Ref();
  Ref signature_type = get_attr(inspect.get(), "Signature");
  if (!signature_type) return Ref();
  Ref empty = get_attr(parameter.get(), "empty");
  if (!empty) return Ref();
  Ref positional_only = get_attr(parameter.get(), "POSITIONAL_ONLY");
  Ref positional_or_keyword = get_attr(parameter.get(), "POSITIONAL_OR_KEYWORD");
  Ref var_positional = get_attr(parameter.get(), "VAR_POSITIONAL");
  Ref keyword_only_kind = get_attr(parameter.get(), "KEYWORD_ONLY");
  Ref var_keyword = get_attr(parameter.get(), "VAR_KEYWORD");
  if (!positional_only || !positional_or_keyword || !var_positional || !keyword_only_kind || !var_keyword) {
    return Ref();
  }
  const Py_ssize_t pos_count = co->co_argcount, keyword_only_count = co->co_kwonlyargcount;
  Py_ssize_t posonly_left = co->co_posonlyargcount;
  Ref arg_names = Ref::adopt(PyCode_GetVarnames(co));
  if (!arg_names) return Ref();
  PyObject* defaults = end.defaults.get();  // tuple or nullptr
  const Py_ssize_t pos_default_count = defaults ? PyTuple_GET_SIZE(defaults) : 0;
  const Py_ssize_t non_default_count = pos_count - pos_default_count;
  Ref positional = Ref::adopt(PySequence_GetSlice(arg_names.get(), 0, pos_count));
  if (!positional) return Ref();
  Ref keyword_only = Ref::adopt(PySequence_GetSlice(arg_names.get(), pos_count, pos_count + keyword_only_count));
  if (!keyword_only) return Ref();
  Ref params = Ref::adopt(PyList_New(0));
  if (!params) return Ref();

  // Positional parameters without defaults, then those with.
  Ref plain = Ref::adopt(PySequence_GetSlice(positional.get(), 0, non_default_count));
  if (!plain) return Ref();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(plain.get()); ++i) {
    PyObject* kind = posonly_left > 0 ? positional_only.get() : positional_or_keyword.get();
    if (add_parameter(params.get(), parameter.get(), PyTuple_GET_ITEM(plain.get(), i), kind, nullptr) < 0) {
      return Ref();
    }
    if (posonly_left > 0) --posonly_left;
  }
  Ref defaulted = Ref::adopt(PySequence_GetSlice(positional.get(), non_default_count, PY_SSIZE_T_MAX));
  if (!defaulted) return Ref();
  for (Py_ssize_t offset = 0; offset < PyTuple_GET_SIZE(defaulted.get()); ++offset) {
    PyObject* kind = posonly_left > 0 ? positional_only.get() : positional_or_keyword.get();
    // Only reached with defaults: without, non_default_count is pos_count.
    Ref value = Ref::adopt(PySequence_GetItem(defaults, offset));
    if (!value) return Ref();
    if (add_parameter(params.get(), parameter.get(), PyTuple_GET_ITEM(defaulted.get(), offset), kind, value.get()) < 0) {
      return Ref();
    }
    if (posonly_left > 0) --posonly_left;
  }
  if (co->co_flags & CO_VARARGS) {
    Ref name = Ref::adopt(PySequence_GetItem(arg_names.get(), pos_count + keyword_only_count));
    if (!name || add_parameter(params.get(), parameter.get(), name.get(), var_positional.get(), nullptr) < 0) {
      return Ref();
    }
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keyword_only.get()); ++i) {
    const auto k = static_cast<std::size_t>(i);
    PyObject* value = k < snap.kwonly_defaults.size() && snap.kwonly_defaults[k] ? snap.kwonly_defaults[k].get()
                                                                                : empty.get();
    if (add_parameter(params.get(), parameter.get(), PyTuple_GET_ITEM(keyword_only.get(), i),
                      keyword_only_kind.get(), value) < 0) {
      return Ref();
    }
  }
  if (co->co_flags & CO_VARKEYWORDS) {
    const Py_ssize_t index = pos_count + keyword_only_count + ((co->co_flags & CO_VARARGS) ? 1 : 0);
    Ref name = Ref::adopt(PySequence_GetItem(arg_names.get(), index));
    if (!name || add_parameter(params.get(), parameter.get(), name.get(), var_keyword.get(), nullptr) < 0) {
      return Ref();
    }
  }
  // A Python function's parameters are not validated again, as inspect does not.
  Ref kwnames = Ref::adopt(Py_BuildValue("(s)", "__validate_parameters__"));
  if (!kwnames) return Ref();
  PyObject* argv[] = {params.get(), Py_False};
  return Ref::adopt(PyObject_Vectorcall(signature_type.get(), argv, 1, kwnames.get()));
}

}  // namespace

Ref snapshot_signature(const FunctionSnapshot& snap, PyObject* func) noexcept {
  if (PyObject* known = snap.signature.load(std::memory_order_acquire)) return Ref::add(known);
  Ref built = snap.source == SignatureSource::Code ? code_signature(snap) : unevaluated_signature(func);
  if (!built) return Ref();
  // What inspect says is kept only while the callable is still as the snapshot read it: inspect
  // reads it anew, and a change since (even one undone again) must not be kept under the old
  // reading. What code_signature made comes from the snapshot itself.
  if (snap.source == SignatureSource::Inspect && !snapshot_matches(snap)) return built;
  PyObject* expected = nullptr;
  if (snap.signature.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) {
    return Ref::add(built.release());  // one reference kept by the snapshot, one for the caller
  }
  return Ref::add(expected);  // another call published first; ours is released
}

namespace {

}  // namespace

// ---- key assembly ----------------------------------------------------------------------------

namespace {

// One kept argument of an argument dict: its name's UTF-8 text and its value.
struct KeptArg {
  std::string text;
  Ref value;
};

bool name_less(const KeptArg& a, const KeptArg& b) noexcept { return a.text < b.text; }

// Sorts the kept arguments by the UTF-8 bytes of their names and builds the key tuple and its hash.
int assemble_key(PyObject* method_name, std::vector<KeptArg>& kept, CallKey* out) noexcept {
  return guarded(-1, [&]() -> int {
    if (kept.size() > 1) std::sort(kept.begin(), kept.end(), name_less);
    Ref pairs = Ref::adopt(PyTuple_New(static_cast<Py_ssize_t>(kept.size())));
    if (!pairs) return -1;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      KeptArg& k = kept[i];
      Ref name = Ref::adopt(PyUnicode_FromStringAndSize(k.text.data(), static_cast<Py_ssize_t>(k.text.size())));
      if (!name) return -1;
      PyObject* pair = PyTuple_New(2);
      if (pair == nullptr) return -1;
      PyTuple_SET_ITEM(pair, 0, name.release());
      PyTuple_SET_ITEM(pair, 1, k.value.release());
      PyTuple_SET_ITEM(pairs.get(), static_cast<Py_ssize_t>(i), pair);
    }
    PyObject* key = PyTuple_New(2);
    if (key == nullptr) return -1;
    Ref key_ref = Ref::adopt(key);
    PyTuple_SET_ITEM(key, 0, Py_NewRef(method_name));
    PyTuple_SET_ITEM(key, 1, pairs.release());
    // CAUTION: hashing runs the argument values' __hash__.
    Py_hash_t h = PyObject_Hash(key);
    if (h == -1 && PyErr_Occurred()) return -1;
    out->hash = h;
    out->key = std::move(key_ref);
    return 0;
  });
}


// Reads a caller-visible argument dict one item at a time inside its critical section, keeping
// every item but "self".
int collect_dict_items(PyObject* dict, std::vector<KeptArg>* kept) noexcept {
  return guarded(-1, [&]() -> int {
    Py_ssize_t pos = 0;
    Py_ssize_t initial = PyDict_GET_SIZE(dict);
    for (Py_ssize_t n = 0; n < initial; ++n) {
      Ref name, value;
      bool changed = false, more = false;
      {
        CriticalSection cs(dict);
        if (PyDict_GET_SIZE(dict) != initial) {
          changed = true;
        } else {
          PyObject *k, *v;
          more = PyDict_Next(dict, &pos, &k, &v) != 0;
          if (more) {
            name = Ref::add(k);
            value = Ref::add(v);
          }
        }
      }
      if (changed) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return -1;
      }
      if (!more) break;
      if (!PyUnicode_Check(name.get())) {
        raise_not_instance(name.get(), "str");
        return -1;
      }
      Py_ssize_t len = 0;
      const char* text = PyUnicode_AsUTF8AndSize(name.get(), &len);
      if (text == nullptr) return -1;
      if (len == 4 && std::memcmp(text, "self", 4) == 0) continue;
      KeptArg k;
      k.text.assign(text, static_cast<std::size_t>(len));
      k.value = std::move(value);
      kept->push_back(std::move(k));
    }
    return 0;
  });
}

// The argument dict of a call through an inspect.Signature: signature.bind(*args, **kwargs),
// with the defaults applied.
Ref bound_arguments(PyObject* signature, PyObject* args, PyObject* kwargs) noexcept {
  Ref bind = get_attr(signature, "bind");
  if (!bind) return Ref();
  Ref bound = Ref::adopt(PyObject_Call(bind.get(), args, kwargs));
  if (!bound) return Ref();
  Ref apply = get_attr(bound.get(), "apply_defaults");
  if (!apply) return Ref();
  Ref ignored = call0(apply.get());
  if (!ignored) return Ref();
  return get_attr(bound.get(), "arguments");
}

}  // namespace

int build_call_key(PyObject* method_name, PyObject* signature, PyObject* args, PyObject* kwargs,
                   CallKey* out) noexcept {
  Ref argdict;
  if (signature != nullptr) {
    Ref empty;
    if (args == nullptr) {
      empty = Ref::adopt(PyTuple_New(0));
      if (!empty) return -1;
      args = empty.get();
    }
    argdict = bound_arguments(signature, args, kwargs);
    if (!argdict) return -1;
  } else if (kwargs != nullptr) {
    argdict = Ref::add(kwargs);
  } else {
    argdict = Ref::adopt(PyDict_New());
    if (!argdict) return -1;
  }
  if (!PyDict_Check(argdict.get())) {
    raise_not_instance(argdict.get(), "dict");
    return -1;
  }
  return guarded(-1, [&]() -> int {
    std::vector<KeptArg> kept;
    if (collect_dict_items(argdict.get(), &kept) < 0) return -1;
    return assemble_key(method_name, kept, out);
  });
}

// ---- direct binding of plain functions -------------------------------------------------------

namespace {

enum class Bind { Done, Fallback, Error };

// Binds like inspect.signature(f).bind(*args, **kw) + apply_defaults() for a plain function,
// or asks for the fallback wherever the two could differ (errors, unusual functions). Fills the
// parts of `pk`, items sorted by name. Everything it reads of the end function comes from
// `snap`, which the decorator keeps alive: no lock is taken and no reference counted here, apart
// from the tuple of a variable positional parameter, which is made for this call. The caller has
// seen that `snap` binds directly (direct()) and describes the callable now.
Bind bind_plain_function(const FunctionSnapshot& snap, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, PendingKey* pk) {
  const CheckedCode* cc = &snap.checked;
  PyObject* code = cc->code.get();
  PyObject* defaults = snap.end().defaults.get();  // tuple or nullptr
  auto* co = reinterpret_cast<PyCodeObject*>(code);
  if (co->co_flags & CO_VARKEYWORDS) return Bind::Fallback;
  const Py_ssize_t argcount = co->co_argcount;
  const Py_ssize_t posonly = co->co_posonlyargcount;
  const Py_ssize_t kwonly = co->co_kwonlyargcount;
  const bool varargs = (co->co_flags & CO_VARARGS) != 0;
  Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
  if (ndefaults > argcount) return Bind::Fallback;
  if (nargs > argcount && !varargs) return Bind::Fallback;

  PyObject* varnames = cc->varnames.get();
  const Py_ssize_t total = argcount + kwonly + (varargs ? 1 : 0);

  PyObject* stack_values[16];
  std::vector<PyObject*> heap_values;
  PyObject** values = stack_values;
  if (total > 16) {
    heap_values.assign(static_cast<std::size_t>(total), nullptr);
    values = heap_values.data();
  } else {
    std::fill(stack_values, stack_values + total, nullptr);
  }
  for (Py_ssize_t i = 0; i < std::min(nargs, argcount); ++i) values[i] = args[i];

  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      PyObject* kw = PyTuple_GET_ITEM(kwnames, j);
      if (!PyUnicode_CheckExact(kw)) return Bind::Fallback;
      Py_ssize_t found = -1;
      for (Py_ssize_t i = posonly; i < argcount + kwonly; ++i) {
        PyObject* pname = PyTuple_GET_ITEM(varnames, i);
        if (pname == kw) {
          found = i;
          break;
        }
      }
      if (found < 0) {
        for (Py_ssize_t i = posonly; i < argcount + kwonly; ++i) {
          if (PyUnicode_Equal(PyTuple_GET_ITEM(varnames, i), kw) == 1) {
            found = i;
            break;
          }
        }
      }
      if (found < 0 || values[found] != nullptr) return Bind::Fallback;
      values[found] = args[nargs + j];
    }
  }

  const Py_ssize_t first_default = argcount - ndefaults;
  for (Py_ssize_t i = 0; i < argcount; ++i) {
    if (values[i] != nullptr) continue;
    if (i < first_default) return Bind::Fallback;  // missing
    values[i] = PyTuple_GET_ITEM(defaults, i - first_default);
  }
  for (Py_ssize_t i = argcount; i < argcount + kwonly; ++i) {
    if (values[i] != nullptr) continue;
    const auto k = static_cast<std::size_t>(i - argcount);
    PyObject* dv = k < snap.kwonly_defaults.size() ? snap.kwonly_defaults[k].get() : nullptr;
    if (dv == nullptr) return Bind::Fallback;  // missing
    values[i] = dv;
  }
  if (varargs) {
    Py_ssize_t nrest = nargs > argcount ? nargs - argcount : 0;
    pk->keep_rest_ = Ref::adopt(PyTuple_New(nrest));
    if (!pk->keep_rest_) return Bind::Error;
    for (Py_ssize_t i = 0; i < nrest; ++i) {
      PyTuple_SET_ITEM(pk->keep_rest_.get(), i, Py_NewRef(args[argcount + i]));
    }
    values[argcount + kwonly] = pk->keep_rest_.get();
  }

  const std::size_t n = cc->order.size();
  KeyItem* items = pk->make_items(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::uint16_t i = cc->order[k];
    items[k] = KeyItem{PyTuple_GET_ITEM(varnames, i), values[i]};
  }
  pk->items = items;
  pk->count = n;
  pk->name_lanes = cc->name_lanes.data();
  pk->method_lane = snap.method_lane;
  pk->shape = snap.shape.get();
  return Bind::Done;
}

using detail::hash_finish;
using detail::hash_lane;
using detail::kPrime5;

// The hash of a key's value as PyObject_Hash gives it, the built-in types' without a call
// (quiet_value_hash).
inline Py_hash_t value_hash(PyObject* v) noexcept {
  Py_hash_t h;
  if (quiet_value_hash(v, &h)) return h;
  // CAUTION: runs the value's __hash__.
  return PyObject_Hash(v);
}

// One (name, value) pair into the running hash of the key's tuple of pairs, and the key's hash
// from that: the interpreter's tuple hash, taken in the same steps as for the built tuple.
inline bool hash_pair_into(Py_uhash_t* pairs, Py_uhash_t name_lane, PyObject* value) noexcept {
  const Py_hash_t hv = value_hash(value);
  if (hv == -1) return false;
  *pairs = detail::pair_into(*pairs, name_lane, hv);
  return true;
}
using detail::key_hash;
// The lane of the key's method name: the snapshot's, or worked out.
inline bool method_lane_of(const PendingKey& pk, Py_uhash_t* out) noexcept {
  if (pk.method_lane != 0) {
    *out = pk.method_lane;
    return true;
  }
  // A str's hash is computed once and kept by the str itself.
  *out = method_name_lane(pk.method_name);
  return *out != 0 || !PyErr_Occurred();
}


// The common call, of a function with only positional-or-keyword parameters with positional
// arguments alone: each parameter is its argument or, past the arguments, its default. The
// key's items are filled straight from the arguments and defaults, in key order, and hashed as
// they go; anything else (too many or too few arguments) is the general binder's. Done with the
// key's hash set, Fallback, or Error with the exception of a value's __hash__.
Bind bind_positional(const FunctionSnapshot& snap, PyObject* const* args, Py_ssize_t nargs, PendingKey* pk) {
  const CheckedCode& cc = snap.checked;
  auto* co = reinterpret_cast<PyCodeObject*>(cc.code.get());
  const Py_ssize_t argcount = co->co_argcount;
  PyObject* defaults = snap.end().defaults.get();  // tuple or nullptr
  const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
  const Py_ssize_t first_default = argcount - ndefaults;
  if (nargs > argcount || nargs < first_default || first_default < 0) return Bind::Fallback;
  PyObject* varnames = cc.varnames.get();
  const std::size_t n = cc.order.size();
  KeyItem* items = pk->make_items(n);
  pk->items = items;
  pk->count = n;
  pk->name_lanes = cc.name_lanes.data();
  pk->method_lane = snap.method_lane;
  pk->shape = snap.shape.get();
  Py_uhash_t outer;
  if (!method_lane_of(*pk, &outer)) return Bind::Error;
  Py_uhash_t pairs = kPrime5;
  for (std::size_t k = 0; k < n; ++k) {
    const Py_ssize_t i = cc.order[k];
    PyObject* v = i < nargs ? args[i] : PyTuple_GET_ITEM(defaults, i - first_default);
    items[k] = KeyItem{PyTuple_GET_ITEM(varnames, i), v};
    if (!hash_pair_into(&pairs, cc.name_lanes[k], v)) return Bind::Error;
  }
  pk->hash = key_hash(outer, pairs, n);
  return Bind::Done;
}

}  // namespace

bool pending_keys_usable() noexcept {
  static std::atomic<int> state{0};  // 0 unknown, 1 usable, 2 not; racing first checks agree
  int known = state.load(std::memory_order_relaxed);
  if (known != 0) return known == 1;
  int verdict = 2;
  Ref name = Ref::adopt(PyUnicode_FromString("m"));
  Ref pname = Ref::adopt(PyUnicode_FromString("x"));
  Ref value = Ref::adopt(PyLong_FromLong(12345));
  if (name && pname && value) {
    KeyItem item{pname.get(), value.get()};
    PendingKey pk;
    pk.method_name = name.get();
    pk.items = &item;
    pk.count = 1;
    Ref pair = Ref::adopt(PyTuple_Pack(2, pname.get(), value.get()));
    Ref pairs = pair ? Ref::adopt(PyTuple_Pack(1, pair.get())) : Ref();
    Ref built = pairs ? Ref::adopt(PyTuple_Pack(2, name.get(), pairs.get())) : Ref();
    if (built && pending_hash(&pk) == 0) {
      Py_hash_t real = PyObject_Hash(built.get());
      if (real != -1 && real == pk.hash) verdict = 1;
    }
    // The shortcut for ints, at the one value whose hash is not itself.
    Ref minus_one = Ref::adopt(PyLong_FromLong(-1));
    if (!minus_one || PyObject_Hash(minus_one.get()) != value_hash(minus_one.get())) verdict = 2;
  }
  PyErr_Clear();
  state.store(verdict, std::memory_order_relaxed);
  return verdict == 1;
}


KeyItem* PendingKey::make_items(std::size_t n) {
  if (n <= std::size(inline_items_)) return inline_items_;
  more_items_.resize(n);
  return more_items_.data();
}

namespace {

// Key tuples as build_call_key makes them: (exact str, tuple of (exact str, value) pairs).
std::size_t key_item_count(PyObject* key) noexcept {
  return static_cast<std::size_t>(PyTuple_GET_SIZE(PyTuple_GET_ITEM(key, 1)));
}

// Points `out` (room for key_item_count(key) items) at the pairs' names and values, borrowed
// from the key tuple.
void point_items_into(PyObject* key, KeyItem* out) noexcept {
  PyObject* pairs = PyTuple_GET_ITEM(key, 1);
  const Py_ssize_t n = PyTuple_GET_SIZE(pairs);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyTuple_GET_ITEM(pairs, i);
    out[i] = KeyItem{PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)};
  }
}

// Hands a new tuple the hash that hashing it would have computed and kept.
inline void set_cached_hash(PyObject* tuple, Py_hash_t hash) noexcept {
  reinterpret_cast<PyTupleObject*>(tuple)->ob_hash = hash;
}

}  // namespace

void PendingKey::adopt_tuple(Py_hash_t key_hash, Ref key) {
  PyObject* k = key.get();
  const std::size_t n = key_item_count(k);
  KeyItem* out = make_items(n);  // CAUTION: may throw; every caller runs inside `guarded`
  point_items_into(k, out);
  hash = key_hash;
  method_name = PyTuple_GET_ITEM(k, 0);
  items = out;
  count = n;
  name_lanes = nullptr;
  method_lane = 0;
  shape = nullptr;
  keep_key_ = std::move(key);
}

int PreparedKey::prepare(CallKey&& built) noexcept {
  return guarded(-1, [&]() -> int {
    items.assign(key_item_count(built.key.get()), KeyItem{nullptr, nullptr});
    point_items_into(built.key.get(), items.data());
    shape = make_shape(PyTuple_GET_ITEM(built.key.get(), 0), items.data(), items.size());
    if (!shape) return -1;
    hash = built.hash;
    key = std::move(built.key);
    return 0;
  });
}

Ref build_key_tuple(PyObject* shape, PyObject* const* values, Py_hash_t hash) noexcept {
  PyObject* names = PyTuple_GET_ITEM(shape, 1);
  const Py_ssize_t n = PyTuple_GET_SIZE(names);
  Ref key = Ref::adopt(PyTuple_New(2));
  if (!key) return Ref();
  PyObject* pairs = PyTuple_New(n);
  if (pairs == nullptr) return Ref();
  PyTuple_SET_ITEM(key.get(), 0, Py_NewRef(PyTuple_GET_ITEM(shape, 0)));
  PyTuple_SET_ITEM(key.get(), 1, pairs);  // filled below; the key owns it from here
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) return Ref();  // releasing the key releases what was filled in
    PyTuple_SET_ITEM(pair, 0, Py_NewRef(PyTuple_GET_ITEM(names, i)));
    PyTuple_SET_ITEM(pair, 1, Py_NewRef(values[i]));
    PyTuple_SET_ITEM(pairs, i, pair);
  }
  set_cached_hash(key.get(), hash);
  return key;
}

int prepare_call_key(PyObject* method_name, PyObject* func, const FunctionSnapshot& snap,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PendingKey* out) noexcept {
  return guarded(-1, [&]() -> int {
    if (snap.direct() && pending_keys_usable()) {
      out->method_name = method_name;
      if (snap.checked.positional_only_params && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) {
        const Bind quick = bind_positional(snap, args, nargs, out);
        if (quick == Bind::Error) return -1;
        if (quick == Bind::Done) return 0;
      }
      Bind b = bind_plain_function(snap, args, nargs, kwnames, out);
      if (b == Bind::Error) return -1;
      if (b == Bind::Done) return pending_hash(out);
      // Start the binding through the signature from a clean slate.
      out->count = 0;
    }
    // Everything else binds through the snapshot's signature, with an argument tuple and a
    // keyword dict; so do the calls that a direct binding leaves to it (those that fail, among
    // them), whose errors are then inspect's.
    Ref signature = snapshot_signature(snap, func);
    if (!signature) return -1;
    Ref tuple = Ref::adopt(PyTuple_New(nargs));
    if (!tuple) return -1;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    Ref kwargs;
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
      kwargs = Ref::adopt(PyDict_New());
      if (!kwargs) return -1;
      for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kwnames); ++j) {
        if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) < 0) return -1;
      }
    }
    CallKey ck;
    if (build_call_key(method_name, signature.get(), tuple.get(), kwargs.get(), &ck) < 0) return -1;
    out->adopt_tuple(ck.hash, std::move(ck.key));
    return 0;
  });
}

// ---- source analysis -------------------------------------------------------------------------

namespace {

int text_of(PyObject* obj, std::string* out) {
  if (!PyUnicode_Check(obj)) {
    raise_not_instance(obj, "str");
    return -1;
  }
  return utf8_of(obj, out);
}

// "TypeName: message", or "TypeName: <exception str() failed>"; nullptr on failure.
Ref describe_exception(PyObject* exc) {
  Ref qual = Ref::adopt(PyType_GetQualName(Py_TYPE(exc)));
  if (!qual) return Ref();
  Ref s = Ref::adopt(PyObject_Str(exc));
  if (!s) {
    PyErr_Clear();
    return Ref::adopt(PyUnicode_FromFormat("%U: <exception str() failed>", qual.get()));
  }
  return Ref::adopt(PyUnicode_FromFormat("%U: %U", qual.get(), s.get()));
}

struct Walker {
  PyObject* ast;  // borrowed module
  std::vector<DependencyEntry>* out;
  std::unordered_set<std::string> seen;

  // One node: test for a zero-argument call on `self`, then descend through iter_child_nodes.
  // The tree is walked with an explicit stack so deep trees cannot overflow the C stack; the
  // visiting order is the recursive pre-order (children in iter_child_nodes order).
  int visit(PyObject* node);
  int test_call(PyObject* node);
};

int Walker::test_call(PyObject* node) {
  Ref call_t = get_attr(ast, "Call");
  if (!call_t) return -1;
  Ref attribute_t = get_attr(ast, "Attribute");
  if (!attribute_t) return -1;
  Ref name_t = get_attr(ast, "Name");
  if (!name_t) return -1;
  int is_call = PyObject_IsInstance(node, call_t.get());
  if (is_call < 0) return -1;
  if (!is_call) return 0;
  Ref args = get_attr(node, "args");
  if (!args) return -1;
  Ref keywords = get_attr(node, "keywords");
  if (!keywords) return -1;
  Py_ssize_t n = PyObject_Length(args.get());
  if (n < 0) return -1;
  if (n != 0) return 0;
  n = PyObject_Length(keywords.get());
  if (n < 0) return -1;
  if (n != 0) return 0;
  Ref func = get_attr(node, "func");
  if (!func) return -1;
  int ok = PyObject_IsInstance(func.get(), attribute_t.get());
  if (ok <= 0) return ok;
  Ref value = get_attr(func.get(), "value");
  if (!value) return -1;
  ok = PyObject_IsInstance(value.get(), name_t.get());
  if (ok <= 0) return ok;
  Ref id = get_attr(value.get(), "id");
  if (!id) return -1;
  std::string id_text;
  if (text_of(id.get(), &id_text) < 0) return -1;
  if (id_text != "self") return 0;
  Ref attr = get_attr(func.get(), "attr");
  if (!attr) return -1;
  std::string name;
  if (text_of(attr.get(), &name) < 0) return -1;
  if (!seen.insert(name).second) return 0;
  DependencyEntry e;
  e.name = Ref::adopt(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!e.name) return -1;
  e.kwargs = Ref::adopt(PyDict_New());
  if (!e.kwargs) return -1;
  out->push_back(std::move(e));
  return 0;
}

int Walker::visit(PyObject* root) {
  // Each stack entry is an iterator over one node's children; a node is tested when it is first
  // reached, before its children.
  std::vector<Ref> stack;
  auto enter = [&](PyObject* node) -> int {
    if (test_call(node) < 0) return -1;
    Ref iter_child_nodes = get_attr(ast, "iter_child_nodes");
    if (!iter_child_nodes) return -1;
    Ref children = call1(iter_child_nodes.get(), node);
    if (!children) return -1;
    Ref it = Ref::adopt(PyObject_GetIter(children.get()));
    if (!it) return -1;
    stack.push_back(std::move(it));
    return 0;
  };
  if (enter(root) < 0) return -1;
  while (!stack.empty()) {
    Ref child = Ref::adopt(PyIter_Next(stack.back().get()));
    if (!child) {
      if (PyErr_Occurred()) return -1;
      stack.pop_back();
      continue;
    }
    if (enter(child.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace

int discover_dependencies(PyObject* func, std::vector<DependencyEntry>* out) noexcept {
  return guarded(-1, [&]() -> int {
    Ref inspect = import_module("inspect");
    if (!inspect) return -1;
    Ref getsource = get_attr(inspect.get(), "getsource");
    if (!getsource) return -1;
    Ref source = call1(getsource.get(), func);
    if (!source) return -1;
    std::string text;
    if (text_of(source.get(), &text) < 0) return -1;

    Ref textwrap = import_module("textwrap");
    if (!textwrap) return -1;
    Ref dedent = get_attr(textwrap.get(), "dedent");
    if (!dedent) return -1;
    Ref src_str = Ref::adopt(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!src_str) return -1;
    Ref dedented = call1(dedent.get(), src_str.get());
    if (!dedented) return -1;
    Ref strip = get_attr(dedented.get(), "strip");
    if (!strip) return -1;
    Ref stripped = call0(strip.get());
    if (!stripped) return -1;
    if (text_of(stripped.get(), &text) < 0) return -1;

    Ref ast = import_module("ast");
    if (!ast) return -1;
    Ref parse = get_attr(ast.get(), "parse");
    if (!parse) return -1;
    Ref code_str = Ref::adopt(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!code_str) return -1;
    Ref tree = call1(parse.get(), code_str.get());
    if (!tree) {
      // The parse error is replaced, not chained.
      Ref exc = Ref::adopt(PyErr_GetRaisedException());
      Ref described = describe_exception(exc.get());
      if (!described) return -1;
      PyErr_Format(PyExc_ValueError, "Failed to parse source: %U", described.get());
      return -1;
    }
    Ref function_def = get_attr(ast.get(), "FunctionDef");
    if (!function_def) return -1;
    Ref async_function_def = get_attr(ast.get(), "AsyncFunctionDef");
    if (!async_function_def) return -1;

    Walker walker{ast.get(), out, {}};
    Ref body = get_attr(tree.get(), "body");
    if (!body) return -1;
    Ref it = Ref::adopt(PyObject_GetIter(body.get()));
    if (!it) return -1;
    while (Ref stmt = Ref::adopt(PyIter_Next(it.get()))) {
      int is_def = PyObject_IsInstance(stmt.get(), function_def.get());
      if (is_def < 0) return -1;
      if (!is_def) {
        is_def = PyObject_IsInstance(stmt.get(), async_function_def.get());
        if (is_def < 0) return -1;
      }
      if (!is_def) continue;
      Ref fbody = get_attr(stmt.get(), "body");
      if (!fbody) return -1;
      Ref fit = Ref::adopt(PyObject_GetIter(fbody.get()));
      if (!fit) return -1;
      while (Ref inner = Ref::adopt(PyIter_Next(fit.get()))) {
        if (walker.visit(inner.get()) < 0) return -1;
      }
      if (PyErr_Occurred()) return -1;
    }
    if (PyErr_Occurred()) return -1;
    return 0;
  });
}

// ---- serialisable signature ------------------------------------------------------------------

namespace {

// The parameter names of a directly bound end function in the order inspect lists them
// (positional ones, the variable positional one, keyword-only ones, the variable keyword one),
// read from its code object alone.
int code_parameter_names(const CheckedCode& cc, std::vector<std::string>* out) {
  auto* co = reinterpret_cast<PyCodeObject*>(cc.code.get());
  const Py_ssize_t argcount = co->co_argcount, kwonly = co->co_kwonlyargcount;
  const bool varargs = (co->co_flags & CO_VARARGS) != 0;
  const bool varkw = (co->co_flags & CO_VARKEYWORDS) != 0;
  // co_varnames holds the positional, keyword-only, variable positional and variable keyword
  // parameters in that order.
  std::vector<Py_ssize_t> indices;
  for (Py_ssize_t i = 0; i < argcount; ++i) indices.push_back(i);
  if (varargs) indices.push_back(argcount + kwonly);
  for (Py_ssize_t i = argcount; i < argcount + kwonly; ++i) indices.push_back(i);
  if (varkw) indices.push_back(argcount + kwonly + (varargs ? 1 : 0));
  for (Py_ssize_t i : indices) {
    std::string t;
    if (utf8_of(PyTuple_GET_ITEM(cc.varnames.get(), i), &t) < 0) return -1;
    out->push_back(std::move(t));
  }
  return 0;
}

// The parameter names of any other callable, from the snapshot's signature of it.
int signature_parameter_names(const FunctionSnapshot& snap, PyObject* func, std::vector<std::string>* out) {
  Ref builtins = import_module("builtins");
  if (!builtins) return -1;
  Ref sig = snapshot_signature(snap, func);
  if (!sig) return -1;
  Ref params = get_attr(sig.get(), "parameters");
  if (!params) return -1;
  Ref list_fn = get_attr(builtins.get(), "list");
  if (!list_fn) return -1;
  Ref names = call1(list_fn.get(), params.get());
  if (!names) return -1;
  if (!PyList_Check(names.get())) {
    raise_not_instance(names.get(), "list");
    return -1;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    Ref item = Ref::adopt(PyList_GetItemRef(names.get(), i));
    if (!item) return -1;
    std::string t;
    if (text_of(item.get(), &t) < 0) return -1;
    out->push_back(std::move(t));
  }
  return 0;
}

}  // namespace

int check_serialisable_signature(PyObject* func, const FunctionSnapshot& snap) noexcept {
  return guarded(-1, [&]() -> int {
    std::vector<std::string> texts;
    const int listed_names = snap.direct() ? code_parameter_names(snap.checked, &texts)
                                           : signature_parameter_names(snap, func, &texts);
    if (listed_names < 0) return -1;
    if (texts.size() == 1 && texts[0] == "self") return 0;
    std::string listed = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) listed += ", ";
      listed += '"' + texts[i] + '"';
    }
    listed += "]";
    PyErr_Format(PyExc_ValueError,
                 "Serialisable method must have exactly one parameter named 'self', got: %s",
                 listed.c_str());
    return -1;
  });
}

int pending_hash(PendingKey* pk) noexcept { return hash_key_view(pk, pk->name_lanes, pk->method_lane); }

int hash_key_view(KeyView* key, const Py_uhash_t* name_lanes, Py_uhash_t method_lane) noexcept {
  Py_uhash_t outer = method_lane;
  if (outer == 0) {
    // A str's hash is computed once and kept by the str itself.
    outer = method_name_lane(key->method_name);
    if (outer == 0 && PyErr_Occurred()) return -1;
  }
  Py_uhash_t pairs = kPrime5;
  for (std::size_t i = 0; i < key->count; ++i) {
    const KeyItem& it = key->items[i];
    Py_uhash_t name_lane;
    if (name_lanes != nullptr) {
      name_lane = name_lanes[i];
    } else {
      Py_hash_t hn = PyObject_Hash(it.name);
      if (hn == -1) return -1;
      name_lane = hash_lane(kPrime5, static_cast<Py_uhash_t>(hn));
    }
    if (!hash_pair_into(&pairs, name_lane, it.value)) return -1;
  }
  key->hash = key_hash(outer, pairs, key->count);
  return 0;
}

}  // namespace corvane
