// Interning of call keys into key ids.
#include "metadata_hash_manager.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>

#include "py_introspection_utils.h"
#include "vector_room.h"

namespace corvane {

MetadataHashManager::~MetadataHashManager() {
  // Empty the containers before releasing (as the locals go), so a finalizer never sees a
  // half-released registry. Report keys go first, then values, then shapes.
  std::vector<ShapeAlias> aliases;
  aliases.swap(aliases_);
  std::vector<Ref> values;
  values.swap(values_);
  std::vector<ReportedKey> reported;
  reported.swap(reported_);
  entries_.clear();
  shapes_.clear();
  shape_of_object_.clear();
  shapes_by_hash_.clear();
  table_.clear();
  reported.clear();
  values.clear();
}

namespace {
inline std::size_t slot_of(Py_hash_t hash, std::size_t mask) noexcept {
  // Spread the hash: small ints and tuples of them hash to clustered values.
  std::uint64_t h = static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h >> 32) & mask;
}

inline PyObject* shape_name(PyObject* shape) noexcept { return PyTuple_GET_ITEM(shape, 0); }
inline PyObject* shape_param(PyObject* shape, std::size_t i) noexcept {
  return PyTuple_GET_ITEM(PyTuple_GET_ITEM(shape, 1), static_cast<Py_ssize_t>(i));
}

// Names are exact strs on both sides, so comparing them runs nobody's code.
inline bool same_text(PyObject* a, PyObject* b) noexcept {
  return a == b || PyUnicode_Compare(a, b) == 0;
}
}  // namespace

namespace {

bool is_number(PyTypeObject* t) noexcept { return t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type; }
bool is_plain(PyTypeObject* t) noexcept {
  return t == &PyUnicode_Type || t == &PyBytes_Type || t == &PyTuple_Type || t == Py_TYPE(Py_None);
}

// Two exact ints, compared by value: 1 equal, 0 not. The int type's own comparison compares
// their digits; called as the slot it is, it checks no recursion limit, and for two ints it
// cannot fail.
int quiet_int_equal(PyObject* a, PyObject* b) noexcept {
  auto* x = reinterpret_cast<PyLongObject*>(a);
  auto* y = reinterpret_cast<PyLongObject*>(b);
  if (PyUnstable_Long_IsCompact(x) && PyUnstable_Long_IsCompact(y)) {
    return PyUnstable_Long_CompactValue(x) == PyUnstable_Long_CompactValue(y) ? 1 : 0;
  }
  PyObject* r = PyLong_Type.tp_richcompare(a, b, Py_EQ);
  const int eq = r == Py_True ? 1 : 0;
  Py_XDECREF(r);
  return eq;
}

}  // namespace

// Equality of two argument values where telling it runs no Python code and can raise nothing
// (no recursion check, no warning): values of exact built-in types whose comparison is the
// interpreter's own (int, float, str, bytes, None, bool, and tuples of them), each answer the one
// `==` gives. 1 equal, 0 not, -1 when only `==` itself can tell: another type, two numbers of
// different types (1 == 1.0 == True), bytes against str or int (which `==` reports under
// python -b), tuples nested deeper than `depth`.
static int quiet_equal(PyObject* a, PyObject* b, int depth) noexcept {
  if (a == b) return 1;
  PyTypeObject* t = Py_TYPE(a);
  PyTypeObject* u = Py_TYPE(b);
  if (t != u) {
    auto warns_against_bytes = [](PyTypeObject* v) {
      return v == &PyUnicode_Type || v == &PyLong_Type || v == &PyBool_Type;
    };
    if ((t == &PyBytes_Type && warns_against_bytes(u)) || (u == &PyBytes_Type && warns_against_bytes(t))) return -1;
    // Different exact types among these compare unequal, numbers aside.
    if ((is_plain(t) || is_number(t)) && (is_plain(u) || is_number(u)) && !(is_number(t) && is_number(u))) return 0;
    return -1;
  }
  if (t == &PyUnicode_Type) return PyUnicode_Compare(a, b) == 0 ? 1 : 0;
  if (t == &PyLong_Type) return quiet_int_equal(a, b);
  if (t == &PyFloat_Type) return PyFloat_AS_DOUBLE(a) == PyFloat_AS_DOUBLE(b) ? 1 : 0;
  if (t == &PyBytes_Type) {
    const Py_ssize_t n = PyBytes_GET_SIZE(a);
    return n == PyBytes_GET_SIZE(b) && std::memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), n) == 0 ? 1 : 0;
  }
  // The singletons are equal only to themselves, which the identity test above has seen.
  if (t == &PyBool_Type || a == Py_None) return 0;
  if (t == &PyTuple_Type && depth > 0) {
    // As tuple `==`: the items first, as far as the shorter one goes, stopping at the first
    // that differs; only then the lengths.
    const Py_ssize_t na = PyTuple_GET_SIZE(a), nb = PyTuple_GET_SIZE(b);
    for (Py_ssize_t i = 0; i < std::min(na, nb); ++i) {
      int eq = quiet_equal(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i), depth - 1);
      if (eq <= 0) return eq;
    }
    return na == nb ? 1 : 0;
  }
  return -1;
}

// As `stored_tuple == key_tuple` does it: the method names, then pair by pair the parameter
// name and the value (each by identity first, the stored one on the left), stopping at the first
// difference, and last the numbers of pairs. `Quiet`: only where no Python code runs, -1
// (without an exception) where it would have to.
template <bool Quiet>
int MetadataHashManager::compare(const Entry& e, const PendingKey& key) const noexcept {
  const Shape& s = shapes_[e.shape];
  // The very shape object the key was bound with: the names are the same, only values differ.
  const bool same_shape = s.shape == key.shape;
  if (!same_shape && !same_text(shape_name(s.shape), key.method_name)) return 0;
  const std::size_t n = std::min<std::size_t>(s.count, key.count);
  // `values_` cannot move while a value's __eq__ runs: every change needs the store, which our
  // caller holds. Indexing it afresh each time keeps that plain all the same.
  for (std::size_t i = 0; i < n; ++i) {
    if (!same_shape && !same_text(shape_param(s.shape, i), key.items[i].name)) return 0;
    PyObject* stored = values_[e.first + i].get();
    if (stored != key.items[i].value) {
      int eq;
      if constexpr (Quiet) {
        eq = quiet_equal(stored, key.items[i].value, 4);
      } else {
        // CAUTION: runs the stored value's __eq__ (and the result's __bool__).
        eq = PyObject_RichCompareBool(stored, key.items[i].value, Py_EQ);
      }
      if (eq <= 0) return eq;
    }
  }
  return s.count == key.count ? 1 : 0;
}

int MetadataHashManager::find_id(const PendingKey& key, KeyId* out) const noexcept {
  std::size_t ignored;
  return find_slot(key, out, &ignored);
}

template <bool Quiet>
int MetadataHashManager::probe(const PendingKey& key, KeyId* out, std::size_t* empty_slot) const noexcept {
  *empty_slot = SIZE_MAX;
  if (table_.empty()) return 0;
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = slot_of(key.hash, mask);; i = (i + 1) & mask) {
    std::uint32_t slot = table_[i];
    if (slot == kEmpty) {
      *empty_slot = i;
      return 0;
    }
    std::uint32_t id = slot - 1;
    const Entry& e = entries_[id];
    if (e.hash != key.hash) continue;
    int eq = compare<Quiet>(e, key);
    if (eq < 0) return -1;
    if (eq) {
      *out = id;
      return 1;
    }
  }
}

int MetadataHashManager::find_slot(const PendingKey& key, KeyId* out, std::size_t* empty_slot) const noexcept {
  return probe<false>(key, out, empty_slot);
}

int MetadataHashManager::probe_quietly(const PendingKey& key, KeyId* out, std::size_t* empty_slot) const noexcept {
  return probe<true>(key, out, empty_slot);
}

int MetadataHashManager::learn_shape(const PendingKey& key) noexcept {
  if (key.shape == nullptr || known_shape(key.shape) >= 0) return 0;
  return shape_index(key) < 0 ? -1 : 0;
}

std::int64_t MetadataHashManager::known_shape(PyObject* shape) noexcept {
  if (last_alias_object_ == shape) return last_alias_index_;
  auto it = shape_of_object_.find(shape);
  if (it == shape_of_object_.end()) return -1;
  last_alias_object_ = shape;
  last_alias_index_ = it->second;
  return it->second;
}

bool MetadataHashManager::find_identical(Py_hash_t hash, PyObject* shape, KeyId* out) const noexcept {
  if (table_.empty()) return false;
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = slot_of(hash, mask);; i = (i + 1) & mask) {
    std::uint32_t slot = table_[i];
    if (slot == kEmpty) return false;
    std::uint32_t id = slot - 1;
    const Entry& e = entries_[id];
    if (e.hash != hash) continue;
    // An equal-hash key before ours would be compared first by a real lookup; leave it to one.
    const Shape& s = shapes_[e.shape];
    if (s.count != 0) return false;
    // Usually the entry was made with this very shape object; otherwise it may be known as one
    // of equal content (looked up without touching the lookup cache: readers share this).
    if (s.shape != shape) {
      auto it = shape_of_object_.find(shape);
      if (it == shape_of_object_.end() || it->second != e.shape) return false;
    }
    *out = id;
    return true;
  }
}

std::int64_t MetadataHashManager::shape_index(const PendingKey& key) noexcept {
  if (key.shape != nullptr) {
    std::int64_t known = known_shape(key.shape);
    if (known >= 0) return known;
  }
  return guarded<std::int64_t>(-1, [&]() -> std::int64_t {
    Ref made;
    PyObject* shape = key.shape;
    if (shape == nullptr) {
      made = make_shape(key.method_name, key.items, key.count);
      if (!made) return -1;
      shape = made.get();
    }
    // A shape of equal content, under another object? Shapes hold exact strs only, so neither
    // the hash nor the comparison runs anyone's code.
    Py_hash_t h = PyObject_Hash(shape);
    if (h == -1) return -1;
    std::int64_t index = -1;
    for (auto [it, end] = shapes_by_hash_.equal_range(h); it != end; ++it) {
      int eq = PyObject_RichCompareBool(shapes_[it->second].shape, shape, Py_EQ);
      if (eq < 0) return -1;
      if (eq) {
        index = it->second;
        break;
      }
    }
    // A shape made for this key alone is not remembered by identity when an equal one is known.
    if (index >= 0 && key.shape == nullptr) return index;
    // Every allocation before any change, so that a failure leaves the registry as it was.
    reserve_for(aliases_, aliases_.size() + 1);
    const bool is_new = index < 0;
    if (is_new) {
      index = static_cast<std::int64_t>(shapes_.size());
      reserve_for(shapes_, shapes_.size() + 1);
    }
    auto by_object = shape_of_object_.emplace(shape, static_cast<std::uint32_t>(index)).first;
    if (is_new) {
      try {
        shapes_by_hash_.emplace(h, static_cast<std::uint32_t>(index));
      } catch (...) {
        shape_of_object_.erase(by_object);
        throw;
      }
      shapes_.push_back(Shape{shape, static_cast<std::uint32_t>(key.count)});
    }
    aliases_.push_back(ShapeAlias{Ref::add(shape), static_cast<std::uint32_t>(index)});
    return index;
  });
}

void MetadataHashManager::insert_slot(std::uint32_t id) noexcept {
  const std::size_t mask = table_.size() - 1;
  std::size_t i = slot_of(entries_[id].hash, mask);
  while (table_[i] != kEmpty) i = (i + 1) & mask;
  table_[i] = id + 1;
}

int MetadataHashManager::append(const PendingKey& key, std::size_t empty_slot, KeyId* out) noexcept {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max() - 1;
  if (entries_.size() >= kMax || values_.size() + key.count >= kMax) {
    PyErr_SetString(PyExc_MemoryError, "too many distinct call keys on one instance");
    return -1;
  }
  std::int64_t shape = shape_index(key);
  if (shape < 0) return -1;
  // Every allocation happens before anything changes, so a failure leaves the registry as it was
  // (a shape it has just learnt stays, unused).
  bool room = guarded(false, [&] {
    reserve_for(entries_, entries_.size() + 1);
    reserve_for(reported_, reported_.size() + 1);
    reserve_for(values_, values_.size() + key.count);
    // Keep the table at most half full.
    if ((entries_.size() + 1) * 2 > table_.size()) {
      std::vector<std::uint32_t> bigger(table_.empty() ? 8 : table_.size() * 2, kEmpty);
      table_.swap(bigger);
      // Re-inserting in id order keeps equal-hash ids in creation order along their paths.
      for (std::uint32_t id = 0; id < entries_.size(); ++id) insert_slot(id);
      empty_slot = SIZE_MAX;  // the search ended in the old table
    }
    return true;
  });
  if (!room) return -1;
  const auto id = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back(Entry{key.hash, static_cast<std::uint32_t>(shape), static_cast<std::uint32_t>(values_.size())});
  reported_.emplace_back();
  for (std::size_t i = 0; i < key.count; ++i) values_.push_back(Ref::add(key.items[i].value));
  if (empty_slot != SIZE_MAX) {
    table_[empty_slot] = id + 1;
  } else {
    insert_slot(id);
  }
  *out = id;
  return 0;
}

int MetadataHashManager::lookup_id(PyObject* method_name, PyObject* kwargs, KeyId* out) const noexcept {
  return guarded(-1, [&]() -> int {
    CallKey ck;
    if (build_call_key(method_name, nullptr, nullptr, kwargs, &ck) < 0) return -1;
    PendingKey key;
    key.adopt_tuple(ck.hash, std::move(ck.key));
    int found = find_id(key, out);
    if (found < 0) return -1;
    if (!found) {
      PyErr_SetString(PyExc_KeyError, "No cache key found for provided signature");
      return -1;
    }
    return 0;
  });
}

Ref MetadataHashManager::key_of(KeyId id) const noexcept {
  if (id >= entries_.size()) return Ref();
  std::atomic<PyObject*>& slot = reported_[static_cast<std::size_t>(id)].key;
  if (PyObject* k = slot.load(std::memory_order_acquire)) return Ref::add(k);
  const Entry& e = entries_[static_cast<std::size_t>(id)];
  Ref built = build_key_tuple(shapes_[e.shape].shape, values_.data() + e.first, e.hash);
  if (!built) return Ref();
  PyObject* expected = nullptr;
  if (slot.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) {
    return Ref::add(built.release());  // one reference kept in the slot, one for the caller
  }
  return Ref::add(expected);  // another reader published first; ours is released
}

PyObject* MetadataHashManager::method_name_of(KeyId id, bool* no_arguments) const noexcept {
  if (id >= entries_.size()) return nullptr;
  const Shape& s = shapes_[entries_[static_cast<std::size_t>(id)].shape];
  *no_arguments = s.count == 0;
  return shape_name(s.shape);
}

}  // namespace corvane
