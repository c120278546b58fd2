// Notes and warnings that explain an error once it is certain. Everything here is off the hot
// path: it runs after a failure has been raised, or once per class and decorated method.
#include "error_hints.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvane_base.h"
#include "decorator.h"
#include "name_distance.h"
#include "py_introspection_utils.h"

namespace corvane {

namespace {

// ---- small pieces ----------------------------------------------------------------------------

// Holds the exception being raised while a hint is made, and raises it again at the end of the
// scope, whatever happened meanwhile: an error of the hint's own is dropped.
class HeldException {
 public:
  HeldException() noexcept : exc_(Ref::adopt(PyErr_GetRaisedException())) {}
  ~HeldException() {
    PyErr_Clear();
    if (exc_) PyErr_SetRaisedException(exc_.release());
  }
  HeldException(const HeldException&) = delete;
  HeldException& operator=(const HeldException&) = delete;

  PyObject* get() const noexcept { return exc_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(exc_); }
  // Whether it is an instance of `type` (a subclass included).
  bool is(PyObject* type) const noexcept {
    return exc_ && PyErr_GivenExceptionMatches(exc_.get(), type);
  }
  // The exception's message when it has exactly one argument, a str: "" otherwise.
  std::string message() const;
  void note(const std::string& text) const noexcept {
    if (!exc_) return;
    Ref s = Ref::adopt(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!s) {
      PyErr_Clear();
      return;
    }
    Ref done = Ref::adopt(PyObject_CallMethod(exc_.get(), "add_note", "O", s.get()));
    if (!done) PyErr_Clear();
  }

 private:
  Ref exc_;
};

// A str's UTF-8 text; "" (and no exception) for anything else.
std::string text(PyObject* s) {
  if (s == nullptr || !PyUnicode_Check(s)) return std::string();
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &len);
  if (p == nullptr) {
    PyErr_Clear();
    return std::string();
  }
  return std::string(p, static_cast<std::size_t>(len));
}

std::string HeldException::message() const {
  if (!exc_) return std::string();
  Ref args = Ref::adopt(PyObject_GetAttrString(exc_.get(), "args"));
  if (!args || !PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) != 1) {
    PyErr_Clear();
    return std::string();
  }
  return text(PyTuple_GET_ITEM(args.get(), 0));
}

// repr(value), cut short when long: a note shows which value, not all of it.
std::string repr_of(PyObject* value) {
  Ref r = Ref::adopt(PyObject_Repr(value));  // CAUTION: runs the value's __repr__
  if (!r) {
    PyErr_Clear();
    return "<unprintable>";
  }
  std::string t = text(r.get());
  constexpr std::size_t kLongest = 60;
  if (t.size() > kLongest) t = t.substr(0, kLongest - 3) + "...";
  return t;
}

std::string quoted(const std::string& name) { return "'" + name + "'"; }

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'".
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += quoted(names[i]);
  }
  return out;
}

// "; did you mean 'x'?" for the nearest of `candidates`, or "".
std::string did_you_mean(const std::string& wanted, const std::vector<std::string>& candidates) {
  const std::ptrdiff_t k = nearest_name(wanted, candidates);
  if (k < 0) return std::string();
  return "; did you mean " + quoted(candidates[static_cast<std::size_t>(k)]) + "?";
}

std::string type_qualname(PyTypeObject* type) {
  Ref q = Ref::adopt(PyType_GetQualName(type));
  if (!q) {
    PyErr_Clear();
    return "?";
  }
  return text(q.get());
}

// One call written out: "name(a=1, b=2)", from (name, value) pairs.
using Pairs = std::vector<std::pair<std::string, Ref>>;
std::string call_text(const std::string& method, const Pairs& pairs) {
  std::string out = method + "(";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ", ";
    out += pairs[i].first + "=" + repr_of(pairs[i].second.get());
  }
  return out + ")";
}

// The pairs of a key tuple ('name', (('param', value), ...)) as the registry builds them.
Pairs pairs_of_key(PyObject* key) {
  Pairs out;
  PyObject* pairs = PyTuple_GET_ITEM(key, 1);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs); ++i) {
    PyObject* pair = PyTuple_GET_ITEM(pairs, i);
    out.emplace_back(text(PyTuple_GET_ITEM(pair, 0)), Ref::add(PyTuple_GET_ITEM(pair, 1)));
  }
  return out;
}

// The items of a keyword dict (nullptr or None: none), without "self", which keys leave out.
Pairs pairs_of_dict(PyObject* kwargs) {
  Pairs out;
  if (kwargs == nullptr || !PyDict_Check(kwargs)) return out;
  Ref items = Ref::adopt(PyDict_Items(kwargs));
  if (!items) {
    PyErr_Clear();
    return out;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    std::string name = text(PyTuple_GET_ITEM(item, 0));
    if (name == "self") continue;
    out.emplace_back(std::move(name), Ref::add(PyTuple_GET_ITEM(item, 1)));
  }
  return out;
}

// Whether two argument values are equal, told without running anybody's code: the same object,
// or built-in scalars of one type. A note must not call the __eq__ that the lookup already called.
bool quietly_equal(PyObject* a, PyObject* b) {
  if (a == b) return true;
  PyTypeObject* t = Py_TYPE(a);
  if (t != Py_TYPE(b)) return false;
  if (t != &PyLong_Type && t != &PyFloat_Type && t != &PyUnicode_Type && t != &PyBytes_Type) return false;
  const int eq = PyObject_RichCompareBool(a, b, Py_EQ);
  if (eq < 0) PyErr_Clear();
  return eq == 1;
}

bool has_name(const Pairs& pairs, const std::string& name) {
  for (const auto& p : pairs) {
    if (p.first == name) return true;
  }
  return false;
}

// ---- what a class and a method offer ---------------------------------------------------------

// A decorated method visible on a class: the name its keys carry (the function's __name__ when
// decorated) and its decorator.
struct CachedMethod {
  std::string name;
  Ref decorator;
};

// The decorated methods of a class in method-resolution order, each attribute name decided by
// the first class that defines it, as attribute lookup decides. Empty when the class cannot be
// read.
std::vector<CachedMethod> cached_methods_of(PyTypeObject* type) {
  std::vector<CachedMethod> out;
  Ref mro = get_attr(reinterpret_cast<PyObject*>(type), "__mro__");
  if (!mro || !PyTuple_Check(mro.get())) {
    PyErr_Clear();
    return out;
  }
  std::unordered_set<std::string> seen;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
    Ref dict = get_attr(PyTuple_GET_ITEM(mro.get(), i), "__dict__");
    Ref items = dict ? Ref::adopt(PyMapping_Items(dict.get())) : Ref();
    if (!items || !PyList_Check(items.get())) {
      PyErr_Clear();
      continue;
    }
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(items.get()); ++j) {
      PyObject* item = PyList_GET_ITEM(items.get(), j);
      if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) continue;
      if (!seen.insert(text(PyTuple_GET_ITEM(item, 0))).second) continue;  // shadowed
      PyObject* value = PyTuple_GET_ITEM(item, 1);
      if (!is_decorator(value)) continue;
      out.push_back(CachedMethod{text(reinterpret_cast<DecoratorObject*>(value)->name.get()), Ref::add(value)});
    }
  }
  return out;
}

const CachedMethod* find_method(const std::vector<CachedMethod>& methods, const std::string& name) {
  for (const auto& m : methods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::vector<std::string> names_of(const std::vector<CachedMethod>& methods, bool serialisable_only) {
  std::vector<std::string> out;
  for (const auto& m : methods) {
    if (!serialisable_only || reinterpret_cast<DecoratorObject*>(m.decorator.get())->serialisable) {
      out.push_back(m.name);
    }
  }
  return out;
}

// One parameter of an inspect.Signature.
struct Param {
  std::string name;
  long kind;           // inspect.Parameter's kind: the _ParameterKind values below
  Ref default_value;   // empty when it has none
};
constexpr long kPositionalOnly = 0, kPositionalOrKeyword = 1, kVarPositional = 2, kKeywordOnly = 3,
               kVarKeyword = 4;

// The parameters of an inspect.Signature; false (nothing raised) when they cannot be read.
bool params_of(PyObject* signature, std::vector<Param>* out) {
  Ref parameters = get_attr(signature, "parameters");
  Ref values = parameters ? Ref::adopt(PyObject_CallMethod(parameters.get(), "values", nullptr)) : Ref();
  Ref it = values ? Ref::adopt(PyObject_GetIter(values.get())) : Ref();
  if (!it) {
    PyErr_Clear();
    return false;
  }
  while (Ref p = Ref::adopt(PyIter_Next(it.get()))) {
    Ref name = get_attr(p.get(), "name");
    Ref kind = get_attr(p.get(), "kind");
    Ref dflt = get_attr(p.get(), "default");
    Ref empty = get_attr(p.get(), "empty");
    if (!name || !kind || !dflt || !empty) break;
    const long k = PyLong_AsLong(kind.get());
    if (k == -1 && PyErr_Occurred()) break;
    out->push_back(Param{text(name.get()), k, dflt.get() == empty.get() ? Ref() : std::move(dflt)});
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// The parameters of a decorated method's function, as its calls bind through them.
bool params_of_decorator(PyObject* decorator, std::vector<Param>* out) {
  auto* d = reinterpret_cast<DecoratorObject*>(decorator);
  const FunctionSnapshot* snap = current_snapshot(d->snapshot, d->func.get(), d->name.get());
  Ref signature = snap != nullptr ? snapshot_signature(*snap, d->func.get()) : Ref();
  if (!signature) {
    PyErr_Clear();
    return false;
  }
  return params_of(signature.get(), out);
}

// The parameter names that enter a method's keys: all but "self".
std::vector<std::string> key_names(const std::vector<Param>& params) {
  std::vector<std::string> out;
  for (const auto& p : params) {
    if (p.name != "self") out.push_back(p.name);
  }
  return out;
}

bool takes_any_keyword(const std::vector<Param>& params) {
  for (const auto& p : params) {
    if (p.kind == kVarKeyword) return true;
  }
  return false;
}

// The name a plain method's errors give the method: the function's __qualname__, else the
// class's qualified name and the method's name.
std::string method_display(PyObject* func, PyObject* name, PyObject* instance) {
  PyObject* q = nullptr;
  if (PyObject_GetOptionalAttrString(func, "__qualname__", &q) > 0) {
    Ref owned = Ref::adopt(q);
    if (PyUnicode_Check(q)) return text(q);
  }
  PyErr_Clear();
  return type_qualname(Py_TYPE(instance)) + "." + text(name);
}

}  // namespace

// ---- binding errors of a cached call ---------------------------------------------------------

void note_call_binding_error(PyObject* func, PyObject* name, const FunctionSnapshot& snap,
                             PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  HeldException held;
  guarded(0, [&]() -> int {
    // The same TypeError comes from an unhashable argument after a binding that worked: binding
    // again tells the two apart.
    Ref signature = snapshot_signature(snap, func);
    if (!signature) return 0;
    Ref tuple = Ref::adopt(PyTuple_New(nargs));
    if (!tuple) return 0;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    Ref kwargs = Ref::adopt(PyDict_New());
    if (!kwargs) return 0;
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) < 0) return 0;
    }
    Ref bind = get_attr(signature.get(), "bind");
    if (!bind) return 0;
    Ref bound = Ref::adopt(PyObject_Call(bind.get(), tuple.get(), kwargs.get()));
    if (bound) return 0;  // it binds: the error came later
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return 0;
    PyErr_Clear();

    std::vector<Param> params;
    if (!params_of(signature.get(), &params)) return 0;
    const std::string display = method_display(func, name, args[0]);
    // The parameter list as inspect writes it ("/" and "*" included), annotations unquoted.
    Ref format = get_attr(signature.get(), "format");
    Ref kwnames_format = Ref::adopt(Py_BuildValue("(s)", "quote_annotation_strings"));
    Ref listed;
    if (format && kwnames_format) {
      PyObject* argv[] = {Py_False};
      listed = Ref::adopt(PyObject_Vectorcall(format.get(), argv, 0, kwnames_format.get()));
    }
    if (!listed) {
      PyErr_Clear();
      listed = Ref::adopt(PyObject_Str(signature.get()));
      if (!listed) return 0;
    }
    held.note("while calling " + display + "(), which takes " + text(listed.get()));

    if (takes_any_keyword(params)) return 0;
    // The parameters a keyword could still have meant: those that neither a positional argument
    // nor another keyword filled.
    std::vector<std::string> open;
    Py_ssize_t positional_seen = 0;
    for (const Param& p : params) {
      const bool positional = p.kind == kPositionalOnly || p.kind == kPositionalOrKeyword;
      if (positional && positional_seen++ < nargs) continue;
      if (p.kind != kPositionalOrKeyword && p.kind != kKeywordOnly) continue;
      bool given = false;
      for (Py_ssize_t j = 0; j < nkw; ++j) given = given || text(PyTuple_GET_ITEM(kwnames, j)) == p.name;
      if (!given) open.push_back(p.name);
    }
    std::vector<std::string> positional_only;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      const std::string kw = text(PyTuple_GET_ITEM(kwnames, j));
      long kind = -1;
      for (const Param& p : params) {
        if (p.name == kw) kind = p.kind;
      }
      if (kind == kPositionalOrKeyword || kind == kKeywordOnly) continue;
      if (kind == kPositionalOnly) {
        positional_only.push_back(kw);
        continue;
      }
      held.note(display + "() got an unexpected keyword argument " + quoted(kw) + did_you_mean(kw, open));
    }
    if (!positional_only.empty()) {
      std::string listed_names;
      for (std::size_t i = 0; i < positional_only.size(); ++i) {
        listed_names += (i > 0 ? ", " : "") + quoted(positional_only[i]);
      }
      held.note(display + "() got some positional-only arguments passed as keyword arguments: " + listed_names);
    }
    return 0;
  });
}

// ---- access methods: no key for the arguments ------------------------------------------------

void note_missing_entry(PyObject* self, const char* access, PyObject* method_name, PyObject* kwargs) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) return;
  HeldException held;
  // Only the lookup's own KeyError is explained; the others name their method already.
  if (held.message() != "No cache key found for provided signature") return;
  guarded(0, [&]() -> int {
    PyTypeObject* type = Py_TYPE(self);
    const std::string cls = type_qualname(type);
    const std::string wanted = text(method_name);
    const Pairs given = pairs_of_dict(kwargs == Py_None ? nullptr : kwargs);
    held.note(cls + "." + access + "() found no entry for " + call_text(wanted, given));

    const std::vector<CachedMethod> methods = cached_methods_of(type);
    const CachedMethod* method = find_method(methods, wanted);

    // The keys this instance holds for the method, taken under a shared hold and looked at after
    // it is given back: their values' __repr__ and __eq__ may use the instance.
    std::vector<Ref> stored;
    {
      auto* o = reinterpret_cast<BaseObject*>(self);
      StoreHold hold(o, StoreHold::Shared);
      if (hold.ok()) {
        if (const Store* store = o->store) {
          for (KeyId id = 0; id < store->core().id_count(); ++id) {
            bool no_arguments = false;
            PyObject* key_name = store->records.method_name_of(id, &no_arguments);
            if (key_name == nullptr || text(key_name) != wanted) continue;
            Ref key = store->records.key_of(id);
            if (key) stored.push_back(std::move(key));
          }
        }
      }
      PyErr_Clear();
    }

    if (method == nullptr) {
      const std::vector<std::string> names = names_of(methods, false);
      std::string hint = did_you_mean(wanted, names);
      if (hint.empty() && !names.empty()) hint = "; its cached methods are " + joined(names);
      held.note(cls + " has no cached method named " + quoted(wanted) + hint);
      if (stored.empty()) return 0;
    }

    // Which parameters the lookup got wrong: keywords the method does not take, and the ones it
    // left out (the access methods fill in no defaults).
    std::vector<Param> params;
    bool explained = false;
    if (method != nullptr && params_of_decorator(method->decorator.get(), &params) && !takes_any_keyword(params)) {
      const std::vector<std::string> names = key_names(params);
      std::vector<std::string> unknown, missing;
      for (const auto& g : given) {
        bool known = false;
        for (const auto& n : names) known = known || n == g.first;
        if (!known) unknown.push_back(g.first);
      }
      std::vector<std::string> open;
      for (const auto& n : names) {
        if (!has_name(given, n)) open.push_back(n);
      }
      for (const auto& u : unknown) {
        explained = true;
        held.note(wanted + "() has no parameter " + quoted(u) + did_you_mean(u, open));
      }
      std::string left_out;
      for (const Param& p : params) {
        if (p.name == "self" || p.kind == kVarKeyword || has_name(given, p.name)) continue;
        if (!left_out.empty()) left_out += ", ";
        left_out += p.name;
        if (p.default_value) left_out += "=" + repr_of(p.default_value.get()) + " (its default)";
      }
      if (!left_out.empty()) {
        explained = true;
        held.note("left out: " + left_out +
                  "; an entry's key holds every parameter, defaults included, so pass each by keyword");
      }
    }

    if (stored.empty()) {
      held.note(wanted + "() has no entry on this instance: no call of it, and no dependency "
                "naming it, has been made");
      return 0;
    }
    if (!explained && method != nullptr) {
      held.note(wanted + "() has entries on this instance, but none for these arguments: that "
                "call has not been made");
    }
    // The stored keys nearest to what was asked for: most arguments equal, then most names
    // shared, then fewest names besides.
    struct Ranked {
      int equal, shared, extra;
      Pairs pairs;
    };
    std::vector<Ranked> ranked;
    for (const Ref& key : stored) {
      Ranked r{0, 0, 0, pairs_of_key(key.get())};
      for (const auto& sp : r.pairs) {
        bool matched = false;
        for (const auto& g : given) {
          if (g.first != sp.first) continue;
          matched = true;
          ++r.shared;
          if (quietly_equal(sp.second.get(), g.second.get())) ++r.equal;
        }
        if (!matched) ++r.extra;
      }
      ranked.push_back(std::move(r));
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
      if (a.equal != b.equal) return a.equal > b.equal;
      if (a.shared != b.shared) return a.shared > b.shared;
      return a.extra < b.extra;
    });
    constexpr std::size_t kShown = 3;
    std::string listed;
    for (std::size_t i = 0; i < ranked.size() && i < kShown; ++i) {
      if (i > 0) listed += ", ";
      listed += call_text(wanted, ranked[i].pairs);
    }
    if (ranked.size() > kShown) listed += " (of " + std::to_string(ranked.size()) + ")";
    held.note("nearest stored " + std::string(ranked.size() == 1 ? "entry: " : "entries: ") + listed);
    return 0;
  });
}

// ---- applying a decorator --------------------------------------------------------------------

void note_undecoratable(PyObject* options, PyObject* func) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
  HeldException held;
  guarded(0, [&]() -> int {
    const std::string decorator = type_qualname(Py_TYPE(options)) + "()";
    const std::string got = repr_of(func) + " (" + type_qualname(Py_TYPE(func)) + ")";
    if (PyCallable_Check(func)) {
      held.note(decorator + " keys a method's entries by its function's __name__, and was given " + got +
                ", which has none");
    } else {
      held.note(decorator + " decorates a function, but was given " + got +
                ", which is not callable");
    }
    return 0;
  });
}

// ---- load_cache and dump_cache ---------------------------------------------------------------

void note_unloadable_name(PyTypeObject* type, PyObject* name) noexcept {
  HeldException held;
  if (!held) return;
  guarded(0, [&]() -> int {
    const std::string wanted = text(name);
    const std::vector<std::string> names = names_of(cached_methods_of(type), true);
    std::string hint = did_you_mean(wanted, names);
    if (hint.empty()) {
      hint = names.empty() ? "; it has none" : "; they are " + joined(names);
    }
    held.note(quoted(wanted) + " names no serialisable cached method of " + type_qualname(type) + hint);
    return 0;
  });
}

int warn_unknown_order_names(PyTypeObject* type, const std::vector<Ref>& order,
                             const std::vector<Ref>& serialisable) noexcept {
  return guarded(-1, [&]() -> int {
    std::vector<std::string> names;
    for (const Ref& s : serialisable) names.push_back(text(s.get()));
    std::vector<std::string> warned;
    for (const Ref& o : order) {
      const std::string n = text(o.get());
      bool known = false;
      for (const auto& s : names) known = known || s == n;
      for (const auto& w : warned) known = known || w == n;
      if (known) continue;
      warned.push_back(n);
      const std::string message = "dump_cache(order=...) ignores " + quoted(n) +
                                  ", which names no serialisable cached method of " + type_qualname(type) +
                                  did_you_mean(n, names);
      if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) return -1;
    }
    return 0;
  });
}

// ---- declared dependencies -------------------------------------------------------------------

struct DependencyCheck {
  // Weak references to the classes checked so far, as keys (each compares by its class while
  // that lives). A dict, so that concurrent first calls agree on which of them checks.
  Ref checked;
  // The weak reference of the class checked last, borrowed from `checked`, which keeps every one
  // of them, so that no later weak reference can have its address. A class hands out one plain
  // weak reference while it lives: meeting this one again is meeting that class.
  std::atomic<PyObject*> last{nullptr};
};

DependencyCheck* make_dependency_check() noexcept {
  return guarded<DependencyCheck*>(nullptr, [&]() -> DependencyCheck* {
    Ref dict = Ref::adopt(PyDict_New());
    if (!dict) return nullptr;
    auto* check = new DependencyCheck;
    check->checked = std::move(dict);
    return check;
  });
}

void free_dependency_check(DependencyCheck* check) noexcept { delete check; }

int check_declared_dependencies(DecoratorObject* d, DependencyCheck* check, PyObject* instance) noexcept {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(instance));
  // A class's plain weak reference is made once and then handed out again, so after the first
  // call this is a reference count and a dict lookup.
  Ref weak = Ref::adopt(PyWeakref_NewRef(type, nullptr));
  if (!weak) return -1;
  if (weak.get() == check->last.load(std::memory_order_relaxed)) return 0;
  PyObject* previous = nullptr;
  const int had = PyDict_SetDefaultRef(check->checked.get(), weak.get(), Py_True, &previous);
  Py_XDECREF(previous);
  if (had < 0) return -1;
  check->last.store(weak.get(), std::memory_order_relaxed);
  if (had == 1) return 0;  // checked before, by this call's thread or another
  return guarded(-1, [&]() -> int {
    // The class's decorated methods are listed only when a dependency is not found by name (a
    // class may have very many).
    std::vector<CachedMethod> methods;
    bool listed = false;
    const std::string display = method_display(d->func.get(), d->name.get(), instance) + "()";
    const std::string cls = type_qualname(Py_TYPE(instance));
    for (const PreparedKey& dep : d->dependency_keys) {
      PyObject* dep_name_obj = PyTuple_GET_ITEM(dep.key.get(), 0);
      // The method of that name, found as attribute lookup finds it; by the names keys carry
      // when that does not find it (a decorator whose function has another __name__).
      Ref target;
      PyObject* attr = nullptr;
      if (PyObject_GetOptionalAttr(type, dep_name_obj, &attr) < 0) PyErr_Clear();
      Ref attr_ref = Ref::adopt(attr);
      if (attr != nullptr && is_decorator(attr) &&
          PyUnicode_Compare(reinterpret_cast<DecoratorObject*>(attr)->name.get(), dep_name_obj) == 0) {
        target = std::move(attr_ref);
      }
      const std::string dep_name = text(dep_name_obj);
      if (!target) {
        if (!listed) methods = cached_methods_of(Py_TYPE(instance));
        listed = true;
        if (const CachedMethod* m = find_method(methods, dep_name)) target = Ref::add(m->decorator.get());
      }
      const Pairs pairs = pairs_of_key(dep.key.get());
      const std::string written = pairs.empty() ? quoted(dep_name) : call_text(dep_name, pairs);
      // What is wrong, then what follows from it, and a suggestion to end with.
      std::string problem, hint;
      if (!target) {
        problem = written + ", which names no cached method of " + cls + ", so it is never computed";
        hint = did_you_mean(dep_name, names_of(methods, false));
      } else {
        auto* t = reinterpret_cast<DecoratorObject*>(target.get());
        // The usual case, told at once: the method binds directly, and the shape of its keys (its
        // name and parameter names) is the dependency's.
        const FunctionSnapshot* snap = current_snapshot(t->snapshot, t->func.get(), t->name.get());
        if (snap == nullptr) PyErr_Clear();
        if (snap != nullptr && snap->shape && dep.shape &&
            PyObject_RichCompareBool(snap->shape.get(), dep.shape.get(), Py_EQ) == 1) {
          continue;
        }
        PyErr_Clear();
        std::vector<Param> params;
        if (!params_of_decorator(target.get(), &params) || takes_any_keyword(params)) continue;
        const std::vector<std::string> names = key_names(params);
        std::vector<std::string> open;
        for (const auto& n : names) {
          if (!has_name(pairs, n)) open.push_back(n);
        }
        for (const auto& p : pairs) {
          bool known = false;
          for (const auto& n : names) known = known || n == p.first;
          if (!known) {
            problem = written + ", but " + dep_name + "() has no parameter " + quoted(p.first) +
                      ", so no call has that key";
            hint = did_you_mean(p.first, open);
            break;
          }
        }
        if (problem.empty() && !open.empty()) {
          problem = written + ", which leaves out " + joined(open) + "; a call's key holds every " +
                    "parameter, defaults included, so no call has that key";
        }
      }
      if (problem.empty()) continue;
      const std::string message = display + " depends on " + problem + " and " + display +
                                  " runs again on every call" + hint;
      if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) return -1;
    }
    return 0;
  });
}

}  // namespace corvane
