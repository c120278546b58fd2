// The records of a store, and their key registry: interning of call keys into key ids.
#include "store_records.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>

#include "key_parts.h"
#include "py_introspection_utils.h"

namespace corvane {

namespace {

// Up to this many keys, a search reads their hashes in turn and there is no index.
constexpr std::size_t kFewKeys = 12;
// Up to this many argument values of keys with several, their array is no larger than needed.
constexpr std::size_t kFewArgs = 16;

inline std::uint64_t spread(Py_hash_t hash) noexcept {
  // Small ints and tuples of them hash to clustered values: the slot comes from the high half
  // of the product, the bits kept in the slot from its low half.
  return static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ull;
}

// A slot of the index: id + 1 in its low bits (0: empty), hash bits above them: 8 bits beside
// ids below 255 in 2 bytes and below 2**24 - 1 in 4, 32 beside any id in 8.
template <typename Slot>
struct SlotLayout {
  static constexpr int kIdBits = sizeof(Slot) == 2 ? 8 : sizeof(Slot) == 4 ? 24 : 32;
  static constexpr Slot kIdMask = static_cast<Slot>((Slot{1} << kIdBits) - 1);
  // The most keys this layout holds: id + 1 must fit beside the hash bits.
  static constexpr std::size_t kMaxKeys = kIdMask;
  static constexpr int kTagBits = static_cast<int>(sizeof(Slot)) * 8 - kIdBits;
  static Slot tag(std::uint64_t h) noexcept {
    return static_cast<Slot>((h & ((std::uint64_t{1} << kTagBits) - 1)) << kIdBits);
  }
  static std::size_t start(std::uint64_t h, std::size_t mask) noexcept { return static_cast<std::size_t>(h >> 32) & mask; }
};

inline PyObject* shape_name(PyObject* shape) noexcept { return PyTuple_GET_ITEM(shape, 0); }
inline PyObject* shape_param(PyObject* shape, std::size_t i) noexcept {
  return PyTuple_GET_ITEM(PyTuple_GET_ITEM(shape, 1), static_cast<Py_ssize_t>(i));
}

// Names are exact strs on both sides, so comparing them runs nobody's code.
inline bool same_text(PyObject* a, PyObject* b) noexcept {
  return a == b || PyUnicode_Compare(a, b) == 0;
}

// Two shapes of the same method and parameter names.
bool same_shape(PyObject* a, PyObject* b) noexcept {
  if (!same_text(shape_name(a), shape_name(b))) return false;
  PyObject* pa = PyTuple_GET_ITEM(a, 1);
  PyObject* pb = PyTuple_GET_ITEM(b, 1);
  if (PyTuple_GET_SIZE(pa) != PyTuple_GET_SIZE(pb)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pa); ++i) {
    if (!same_text(PyTuple_GET_ITEM(pa, i), PyTuple_GET_ITEM(pb, i))) return false;
  }
  return true;
}

}  // namespace

StoreRecords::~StoreRecords() {
  // The instance is being deallocated: nothing else reaches the registry. The store has
  // released the values already; the report keys go first, then the keys' own references.
  if (Reported* r = reported_.load(std::memory_order_relaxed)) {
    for (std::size_t i = 0; i < r->size; ++i) Py_XDECREF(r->keys[i].load(std::memory_order_relaxed));
    PyMem_Free(r);
  }
  const std::size_t n = core_.id_count();
  for (std::size_t id = 0; id < n; ++id) {
    KeyPayload& e = core_.payload(static_cast<KeyId>(id));
    if (e.shape != nullptr && shape_size(e.shape) == 1) Py_XDECREF(e.args.one);
  }
  for (std::size_t i = 0; i < args_count_; ++i) Py_XDECREF(args_[i]);
  for (std::size_t id = 0; id < n; ++id) Py_XDECREF(core_.payload(static_cast<KeyId>(id)).shape);
  if (forgotten_ != nullptr) {
    for (PyObject* f : *forgotten_) Py_DECREF(f);
    delete forgotten_;
  }
  PyMem_Free(args_);
  PyMem_Free(index_);
}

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
int StoreRecords::compare(const KeyPayload& e, const KeyView& key) const noexcept {
  PyObject* const shape = e.shape;
  if (shape == key.shape) {
    // The very shape object the key was bound with: the names and their number are the same,
    // only values may differ.
    PyObject* const* stored = key.count == 1 ? &e.args.one : args_ + e.args.first;
    for (std::size_t i = 0; i < key.count; ++i) {
      if (stored[i] == key.items[i].value) continue;
      int eq;
      if constexpr (Quiet) {
        eq = quiet_equal(stored[i], key.items[i].value, 4);
      } else {
        // CAUTION: runs the stored value's __eq__ (and the result's __bool__).
        // The record and the argument array cannot move meanwhile: the store is held.
        eq = PyObject_RichCompareBool(stored[i], key.items[i].value, Py_EQ);
      }
      if (eq <= 0) return eq;
    }
    return 1;
  }
  if (!same_text(shape_name(shape), key.method_name)) return 0;
  const std::size_t count = shape_size(shape);
  const std::size_t n = std::min<std::size_t>(count, key.count);
  // Neither the records nor the argument array can move while a value's __eq__ runs: our caller
  // holds the store, so another thread's change waits for the hold to end, and one that this
  // very __eq__ attempts is refused.
  for (std::size_t i = 0; i < n; ++i) {
    if (!same_text(shape_param(shape, i), key.items[i].name)) return 0;
    PyObject* stored = args_of(e)[i];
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
  return count == key.count ? 1 : 0;
}

int StoreRecords::find_id(const KeyView& key, KeyId* out) const noexcept {
  std::size_t ignored;
  return find_slot(key, out, &ignored);
}

template <bool Quiet, typename Slot>
int StoreRecords::probe_in(const Slot* index, const KeyView& key, KeyId* out,
                                  std::size_t* empty_slot) const noexcept {
  using L = SlotLayout<Slot>;
  const std::uint64_t h = spread(key.hash);
  const Slot tag = L::tag(h);
  const std::size_t mask = (std::size_t{1} << index_log_) - 1;
  for (std::size_t i = L::start(h, mask);; i = (i + 1) & mask) {
    const Slot slot = index[i];
    if (slot == 0) {
      *empty_slot = i;
      return 0;
    }
    if ((slot & static_cast<Slot>(~L::kIdMask)) != tag) continue;
    const auto id = static_cast<KeyId>((slot & L::kIdMask) - 1);
    const KeyPayload& e = core_.payload(id);
    if (e.hash != key.hash) continue;
    const int eq = holds_key<Quiet>(e, key);
    if (eq != 0) {
      if (eq > 0) *out = id;
      return eq;
    }
  }
}

template <bool Quiet>
int StoreRecords::probe(const KeyView& key, KeyId* out, std::size_t* empty_slot) const noexcept {
  switch (slot_bytes_) {
    case 2:
      return probe_in<Quiet>(static_cast<const std::uint16_t*>(index_), key, out, empty_slot);
    case 4:
      return probe_in<Quiet>(static_cast<const std::uint32_t*>(index_), key, out, empty_slot);
    case 8:
      return probe_in<Quiet>(static_cast<const std::uint64_t*>(index_), key, out, empty_slot);
    default:
      break;
  }
  // A few keys, in creation order, without an index: one pass over their hashes, in one array.
  *empty_slot = SIZE_MAX;
  return scan_few<Quiet>(key, 0, out);
}

// A record of the key's hash is the key when it holds the key's very objects (the common hit,
// nothing compared); otherwise the values are compared, quietly or not.
template <bool Quiet>
int StoreRecords::holds_key(const KeyPayload& e, const KeyView& key) const noexcept {
  return same_objects(e, key) ? 1 : compare<Quiet>(e, key);
}

template <bool Quiet>
int StoreRecords::scan_few(const KeyView& key, std::size_t from, KeyId* out) const noexcept {
  const std::size_t n = core_.id_count();
  for (std::size_t id = from; id < n; ++id) {
    const KeyPayload& e = core_.payload(static_cast<KeyId>(id));
    if (e.hash != key.hash) continue;
    const int eq = holds_key<Quiet>(e, key);
    if (eq != 0) {
      if (eq > 0) *out = static_cast<KeyId>(id);
      return eq;
    }
  }
  return 0;
}

int StoreRecords::scan_few_quietly_from(const KeyView& key, std::size_t from, KeyId* out) const noexcept {
  return scan_few<true>(key, from, out);
}

int StoreRecords::find_slot(const KeyView& key, KeyId* out, std::size_t* empty_slot) const noexcept {
  return probe<false>(key, out, empty_slot);
}

int StoreRecords::probe_quietly(const KeyView& key, KeyId* out, std::size_t* empty_slot) const noexcept {
  return probe<true>(key, out, empty_slot);
}

void StoreRecords::learn_shape(KeyId id, const KeyView& key) noexcept {
  KeyPayload& e = core_.payload(id);
  if (key.shape == nullptr || e.shape == key.shape) return;
  PyObject* old = e.shape;
  e.shape = Py_NewRef(key.shape);
  Py_DECREF(old);  // a tuple of strs: no finalizer of anyone's runs
}

bool StoreRecords::find_identical(Py_hash_t hash, PyObject* shape, KeyId* out) const noexcept {
  // The first key of this hash, as a real lookup would compare it first.
  auto check = [&](KeyId id) {
    const KeyPayload& e = core_.payload(id);
    if (e.shape != shape || shape_size(shape) != 0) return false;
    *out = id;
    return true;
  };
  auto in_index = [&](const auto* index) {
    using L = SlotLayout<std::remove_cvref_t<decltype(*index)>>;
    using Slot = std::remove_cvref_t<decltype(*index)>;
    const std::uint64_t h = spread(hash);
    const Slot tag = L::tag(h);
    const std::size_t mask = (std::size_t{1} << index_log_) - 1;
    for (std::size_t i = L::start(h, mask);; i = (i + 1) & mask) {
      const Slot slot = index[i];
      if (slot == 0) return false;
      if ((slot & static_cast<Slot>(~L::kIdMask)) != tag) continue;
      const auto id = static_cast<KeyId>((slot & L::kIdMask) - 1);
      if (core_.payload(id).hash != hash) continue;
      return check(id);
    }
  };
  switch (slot_bytes_) {
    case 2:
      return in_index(static_cast<const std::uint16_t*>(index_));
    case 4:
      return in_index(static_cast<const std::uint32_t*>(index_));
    case 8:
      return in_index(static_cast<const std::uint64_t*>(index_));
    default:
      break;
  }
  const std::size_t n = core_.id_count();
  for (std::size_t id = 0; id < n; ++id) {
    if (core_.payload(static_cast<KeyId>(id)).hash == hash) return check(static_cast<KeyId>(id));
  }
  return false;
}

namespace {

template <typename Slot>
void place(void* index, std::uint8_t log, Py_hash_t hash, KeyId id) noexcept {
  using L = SlotLayout<Slot>;
  auto* slots = static_cast<Slot*>(index);
  const std::uint64_t h = spread(hash);
  const std::size_t mask = (std::size_t{1} << log) - 1;
  std::size_t i = L::start(h, mask);
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = static_cast<Slot>(L::tag(h) | static_cast<Slot>(id + 1));
}

void place_any(void* index, std::uint8_t log, std::uint8_t bytes, Py_hash_t hash, KeyId id) noexcept {
  switch (bytes) {
    case 2:
      place<std::uint16_t>(index, log, hash, id);
      break;
    case 4:
      place<std::uint32_t>(index, log, hash, id);
      break;
    default:
      place<std::uint64_t>(index, log, hash, id);
      break;
  }
}

}  // namespace

bool StoreRecords::reserve_index(std::size_t count, std::size_t id_bound) {
  // A search without an index reads every record, forgotten ones too: the few are counted in
  // records.
  if (id_bound <= kFewKeys) return false;
  // Each slot holds id + 1 beside its hash bits: the highest id decides the slot size.
  const std::uint8_t bytes = id_bound <= SlotLayout<std::uint16_t>::kMaxKeys   ? 2
                             : id_bound <= SlotLayout<std::uint32_t>::kMaxKeys ? 4
                                                                               : 8;
  // Almost every new key finds room in the index there is: no size to work out.
  if (index_ != nullptr && bytes <= slot_bytes_ && count * 3 <= (std::size_t{2} << index_log_)) [[likely]] {
    return false;
  }
  // At most two thirds full, as a dict's index.
  std::uint8_t log = 4;
  while ((std::size_t{1} << log) * 2 < count * 3) ++log;
  if (index_ != nullptr && bytes <= slot_bytes_ && log <= index_log_) return false;
  // Never narrower slots than the index has: they are sized for the ids as they were.
  const std::uint8_t use = index_ != nullptr && slot_bytes_ > bytes ? slot_bytes_ : bytes;
  const std::size_t size = std::size_t{1} << log;
  if (size > SIZE_MAX / use) throw std::bad_alloc();
  void* fresh = PyMemAllocator::allocate(size * use);
  std::memset(fresh, 0, size * use);
  refill_index(fresh, log, use);
  PyMem_Free(index_);
  index_ = fresh;
  index_log_ = log;
  slot_bytes_ = use;
  return true;
}

void StoreRecords::insert_slot(KeyId id) noexcept {
  place_any(index_, index_log_, slot_bytes_, core_.payload(id).hash, id);
}

StoreRecords::Reported* StoreRecords::make_reported(std::size_t size) {
  const std::size_t bytes = offsetof(Reported, keys) + std::max<std::size_t>(size, 1) * sizeof(std::atomic<PyObject*>);
  auto* r = static_cast<Reported*>(PyMemAllocator::allocate(bytes));
  r->size = size;
  for (std::size_t i = 0; i < size; ++i) new (&r->keys[i]) std::atomic<PyObject*>(nullptr);
  return r;
}

int StoreRecords::append(const KeyView& key, std::size_t empty_slot, KeyId* out) noexcept {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max() - 1;
  const std::size_t id = core_.next_new_id();
  if (id >= kMax || std::size_t{args_count_} + key.count >= kMax) {
    PyErr_SetString(PyExc_MemoryError, "too many distinct call keys on one instance");
    return -1;
  }
  Ref made;
  PyObject* shape = key.shape;
  if (shape == nullptr) {
    made = make_shape(key.method_name, key.items, key.count);
    if (!made) return -1;
    shape = made.get();
  }
  // Every allocation happens before anything changes, so a failure leaves the registry as it
  // was (a new index or bigger arrays hold what they held).
  const bool room = guarded(false, [&] {
    core_.reserve_ids(id + 1);
    if (key.count >= 2 && args_count_ + key.count > args_cap_) {
      // Exactly what is needed while there are few, half as much again after that.
      const std::size_t need = args_count_ + key.count;
      std::size_t cap = need <= kFewArgs ? need : std::max<std::size_t>(need, args_cap_ + args_cap_ / 2 + 4);
      if (cap > kMax) cap = kMax;
      // In place where the allocator can (a large block is remapped, not copied).
      args_ = static_cast<PyObject**>(
          PyMemAllocator::reallocate(args_, args_count_ * sizeof(PyObject*), cap * sizeof(PyObject*)));
      args_cap_ = static_cast<std::uint32_t>(cap);
    }
    // Ids up to the new one: a forgotten id below id_count() may be the one given out.
    if (reserve_index(core_.live_count() + 1, std::max<std::size_t>(core_.id_count(), id + 1))) {
      empty_slot = SIZE_MAX;  // the search ended in the old index
    }
    Reported* r = reported_.load(std::memory_order_relaxed);
    if (r != nullptr && r->size < id + 1) {
      Reported* bigger = make_reported(std::max(id + 1, r->size + r->size / 2 + 4));
      for (std::size_t i = 0; i < r->size; ++i) {
        bigger->keys[i].store(r->keys[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
      }
      // No reader shares the store while it is held exclusively: the old array goes at once.
      reported_.store(bigger, std::memory_order_release);
      PyMem_Free(r);
    }
    return true;
  });
  if (!room) return -1;
  const auto new_id = static_cast<KeyId>(id);
  core_.ensure_id(new_id);  // within the room made above
  KeyPayload& e = core_.payload(new_id);
  e.hash = key.hash;
  e.shape = Py_NewRef(shape);
  e.value = nullptr;
  e.args.one = nullptr;
  if (key.count == 1) {
    e.args.one = Py_NewRef(key.items[0].value);
  } else if (key.count >= 2) {
    // Two values straight (the most common key with several), any more after them.
    e.args.first = args_count_;
    PyObject** to = args_ + args_count_;
    to[0] = Py_NewRef(key.items[0].value);
    to[1] = Py_NewRef(key.items[1].value);
    for (std::size_t i = 2; i < key.count; ++i) to[i] = Py_NewRef(key.items[i].value);
    args_count_ += static_cast<std::uint32_t>(key.count);
  }
  if (index_ != nullptr) {
    if (empty_slot != SIZE_MAX) {
      const std::uint64_t h = spread(key.hash);
      switch (slot_bytes_) {
        case 2:
          static_cast<std::uint16_t*>(index_)[empty_slot] =
              static_cast<std::uint16_t>(SlotLayout<std::uint16_t>::tag(h) | (new_id + 1));
          break;
        case 4:
          static_cast<std::uint32_t*>(index_)[empty_slot] =
              static_cast<std::uint32_t>(SlotLayout<std::uint32_t>::tag(h) | (new_id + 1));
          break;
        default:
          static_cast<std::uint64_t*>(index_)[empty_slot] = SlotLayout<std::uint64_t>::tag(h) | (new_id + 1);
          break;
      }
    } else {
      insert_slot(new_id);
    }
  }
  *out = new_id;
  return 0;
}

int StoreRecords::lookup_id(PyObject* method_name, PyObject* kwargs, KeyId* out) const noexcept {
  // Not found: a key of a forgotten shape reads as a cleared key would; any other is an error.
  auto missing = [&](const KeyView& key) -> int {
    if (forgot_shape_of(key)) {
      *out = kForgottenKey;
      return 1;
    }
    PyErr_SetString(PyExc_KeyError, "No cache key found for provided signature");
    return -1;
  };
  int found;
  if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
    // No keywords: the key is the method name alone, and needs no tuple; comparing it with a
    // stored key compares names only, which runs nobody's code.
    KeyView key;
    key.hash = no_argument_key_hash(method_name);
    if (key.hash == -1) return -1;
    key.method_name = method_name;
    found = find_id(key, out);
    if (found == 0) found = missing(key);
  } else {
    found = guarded(-1, [&]() -> int {
      PendingKey key;
      CallKey ck;
      if (build_call_key(method_name, nullptr, nullptr, kwargs, &ck) < 0) return -1;
      key.adopt_tuple(ck.hash, std::move(ck.key));
      const int f = find_id(key, out);
      return f == 0 ? missing(key) : f;
    });
  }
  return found < 0 ? -1 : 0;
}

Ref StoreRecords::key_of(KeyId id) const noexcept {
  if (!core_.is_live(id)) return Ref();
  Reported* r = reported_.load(std::memory_order_acquire);
  if (r == nullptr) {
    // The first report: readers sharing the store may get here at once; one array wins.
    Reported* made = guarded<Reported*>(nullptr, [&] { return make_reported(core_.id_count()); });
    if (made == nullptr) return Ref();
    Reported* expected = nullptr;
    if (reported_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
      r = made;
    } else {
      PyMem_Free(made);
      r = expected;
    }
  }
  std::atomic<PyObject*>& slot = r->keys[id];
  if (PyObject* k = slot.load(std::memory_order_acquire)) return Ref::add(k);
  const KeyPayload& e = core_.payload(id);
  Ref built = build_key_tuple(e.shape, args_of(e), e.hash);
  if (!built) return Ref();
  PyObject* expected = nullptr;
  if (slot.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) {
    return Ref::add(built.release());  // one reference kept in the slot, one for the caller
  }
  return Ref::add(expected);  // another reader published first; ours is released
}

int StoreRecords::traverse(visitproc visit, void* arg) const noexcept {
  auto visit_one = [&](PyObject* op) { return op == nullptr ? 0 : visit(op, arg); };
  const std::size_t n = core_.id_count();
  for (std::size_t id = 0; id < n; ++id) {
    const KeyPayload& e = core_.payload(static_cast<KeyId>(id));
    if (int r = visit_one(e.value)) return r;
    if (int r = visit_one(e.shape)) return r;
    // A key's one argument is inline; the arguments of keys with several are in the array below.
    if (e.shape != nullptr && shape_size(e.shape) == 1) {
      if (int r = visit_one(e.args.one)) return r;
    }
  }
  for (std::size_t i = 0; i < args_count_; ++i) {
    if (int r = visit_one(args_[i])) return r;
  }
  if (forgotten_ != nullptr) {
    for (PyObject* f : *forgotten_) {
      if (int r = visit_one(f)) return r;
    }
  }
  // Made and filled in by readers that share the store, each published by compare-and-swap.
  if (const Reported* rep = reported_.load(std::memory_order_acquire)) {
    for (std::size_t i = 0; i < rep->size; ++i) {
      if (int r = visit_one(rep->keys[i].load(std::memory_order_acquire))) return r;
    }
  }
  return 0;
}

PyObject* StoreRecords::method_name_of(KeyId id, bool* no_arguments) const noexcept {
  if (!core_.is_live(id)) return nullptr;
  PyObject* shape = core_.payload(id).shape;
  if (shape == nullptr) return nullptr;
  *no_arguments = shape_size(shape) == 0;
  return shape_name(shape);
}

}  // namespace corvane

namespace corvane {

void StoreRecords::take_key(KeyId id, KeyPayload& e, std::vector<PyObject*>* released,
                            std::vector<PyObject*>* shapes) noexcept {
  // Room for three references per key was made by forget_unused: its shape, its one inline
  // argument and its report key; the arguments of a key with several sit in the array.
  if (e.shape != nullptr) {
    const std::size_t n = shape_size(e.shape);
    if (n == 1 && e.args.one != nullptr) {
      released->push_back(e.args.one);
    } else if (n >= 2) {
      for (std::size_t i = 0; i < n; ++i) {
        PyObject*& a = args_[e.args.first + i];
        if (a == nullptr) continue;
        // Python's lists never fail to grow here in practice; one that does keeps the reference.
        try {
          released->push_back(a);
        } catch (...) {
          continue;
        }
        a = nullptr;
        ++args_dead_;
      }
    }
    // The shape goes with the record; the access methods keep knowing it (note_forgotten_shapes).
    released->push_back(e.shape);
    shapes->push_back(e.shape);  // room made by forget_unused
  }
  if (Reported* r = reported_.load(std::memory_order_relaxed); r != nullptr && id < r->size) {
    if (PyObject* k = r->keys[id].exchange(nullptr, std::memory_order_relaxed)) {
      try {
        released->push_back(k);
      } catch (...) {
        Py_DECREF(k);  // a tuple only: its arguments are still held by the list above
      }
    }
  }
  e.hash = -1;
  e.shape = nullptr;
  e.args.one = nullptr;
  e.value = nullptr;
}

namespace {

// The ids of an index in the order of its probe paths: from the slot after an empty one, round
// the table once.
// `ahead(id)` is told of each id some slots before `f` is, so that what `f` reads of it (a
// record, in no order the index follows) can be on its way meanwhile.
template <typename Slot>
void each_in_path_order(const void* index, std::uint8_t log, const auto& f, const auto& ahead) noexcept {
  using L = SlotLayout<Slot>;
  constexpr std::size_t kAhead = 16;
  const auto* slots = static_cast<const Slot*>(index);
  const std::size_t size = std::size_t{1} << log;
  std::size_t start = 0;
  while (slots[start] != 0) ++start;  // at most two thirds are full
  for (std::size_t k = 1; k <= size; ++k) {
    if (k + kAhead <= size) {
      if (const Slot a = slots[(start + k + kAhead) & (size - 1)]; a != 0) ahead(static_cast<KeyId>((a & L::kIdMask) - 1));
    }
    const Slot s = slots[(start + k) & (size - 1)];
    if (s != 0) f(static_cast<KeyId>((s & L::kIdMask) - 1));
  }
}

}  // namespace

void StoreRecords::refill_index(void* fresh, std::uint8_t log, std::uint8_t bytes) const noexcept {
  auto put = [&](KeyId id) {
    if (core_.is_live(id)) place_any(fresh, log, bytes, core_.payload(id).hash, id);
  };
  auto ahead = [&](KeyId id) {
    if (id < core_.id_count()) __builtin_prefetch(&core_.payload(id).hash);
  };
  switch (index_ == nullptr ? 0 : slot_bytes_) {
    case 2:
      each_in_path_order<std::uint16_t>(index_, index_log_, put, ahead);
      break;
    case 4:
      each_in_path_order<std::uint32_t>(index_, index_log_, put, ahead);
      break;
    case 8:
      each_in_path_order<std::uint64_t>(index_, index_log_, put, ahead);
      break;
    default: {
      // No index yet: the few records were made in id order.
      const std::size_t n = core_.id_count();
      for (std::size_t id = 0; id < n; ++id) put(static_cast<KeyId>(id));
      break;
    }
  }
}

namespace {

// The hash of a shape's method name (an exact str: its hash is cached, and cannot fail).
Py_hash_t name_hash(PyObject* shape) noexcept { return PyObject_Hash(shape_name(shape)); }

}  // namespace

bool StoreRecords::knows_forgotten(PyObject* shape) const noexcept {
  if (forgotten_ == nullptr) return false;
  const Py_hash_t h = name_hash(shape);
  auto it = std::lower_bound(forgotten_->begin(), forgotten_->end(), h,
                             [](PyObject* f, Py_hash_t v) { return name_hash(f) < v; });
  for (; it != forgotten_->end() && name_hash(*it) == h; ++it) {
    if (*it == shape || same_shape(*it, shape)) return true;
  }
  return false;
}

void StoreRecords::note_forgotten_shapes(std::vector<PyObject*>& shapes) noexcept {
  // Keys of one method share their shape object, almost always: few distinct ones.
  std::sort(shapes.begin(), shapes.end());
  shapes.erase(std::unique(shapes.begin(), shapes.end()), shapes.end());
  try {
    if (forgotten_ == nullptr) forgotten_ = new std::vector<PyObject*>();
    std::vector<PyObject*> fresh;
    for (PyObject* shape : shapes) {
      if (!knows_forgotten(shape)) fresh.push_back(shape);
    }
    if (fresh.empty()) return;
    forgotten_->reserve(forgotten_->size() + fresh.size());
    for (PyObject* shape : fresh) forgotten_->push_back(Py_NewRef(shape));
    // Shapes of one method name hash alike, and equal ones are not among them twice (two shape
    // objects of one layout are rare): a sort puts them in order once.
    std::stable_sort(forgotten_->begin(), forgotten_->end(),
                     [](PyObject* a, PyObject* b) { return name_hash(a) < name_hash(b); });
  } catch (...) {
    // Those not noted read as never made.
  }
}

void StoreRecords::note_forgotten_shape(PyObject* shape) {
  if (forgotten_ == nullptr) forgotten_ = new std::vector<PyObject*>();
  if (knows_forgotten(shape)) return;
  const Py_hash_t h = name_hash(shape);
  auto at = std::upper_bound(forgotten_->begin(), forgotten_->end(), h,
                             [](Py_hash_t v, PyObject* f) { return v < name_hash(f); });
  forgotten_->insert(at, shape);
  Py_INCREF(shape);
}

bool StoreRecords::forgot_shape_of(const KeyView& key) const noexcept {
  if (forgotten_ == nullptr) return false;
  const Py_hash_t h = PyObject_Hash(key.method_name);
  if (h == -1) {
    PyErr_Clear();
    return false;
  }
  auto it = std::lower_bound(forgotten_->begin(), forgotten_->end(), h,
                             [](PyObject* f, Py_hash_t v) { return name_hash(f) < v; });
  for (; it != forgotten_->end() && name_hash(*it) == h; ++it) {
    PyObject* f = *it;
    if (!same_text(shape_name(f), key.method_name) || shape_size(f) != key.count) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.count && same; ++i) same = same_text(shape_param(f, i), key.items[i].name);
    if (same) return true;
  }
  return false;
}

void StoreRecords::after_forgetting() noexcept {
  const std::size_t live = core_.live_count();
  if (index_ != nullptr) {
    if (core_.id_count() <= kFewKeys) {
      // Few records are read in turn.
      PyMem_Free(index_);
      index_ = nullptr;
      index_log_ = 0;
      slot_bytes_ = 0;
    } else {
      std::uint8_t log = 4;
      while ((std::size_t{1} << log) * 2 < live * 3) ++log;
      const std::uint8_t bytes = slot_bytes_;
      const std::size_t size = std::size_t{1} << log;
      void* fresh = PyMem_Malloc(size * bytes);
      if (fresh != nullptr) {
        std::memset(fresh, 0, size * bytes);
        refill_index(fresh, log, bytes);
        PyMem_Free(index_);
        index_ = fresh;
        index_log_ = log;
      }
      // Without memory for a new one, the old index stays: a forgotten key's slot then names a
      // record that matches no key (its hash is -1, which no key has), or a new key that took
      // its id (which its own slot, met first, would find as well).
    }
  }
  // The argument array without the forgotten runs, once they are at least half of it.
  if (args_dead_ != 0 && args_dead_ * 2 >= args_count_) {
    const std::size_t keep = args_count_ - args_dead_;
    auto** fresh = keep == 0 ? nullptr : static_cast<PyObject**>(PyMem_Malloc(keep * sizeof(PyObject*)));
    if (keep == 0 || fresh != nullptr) {
      // Runs in the order they lie, so each key's run moves down as a whole.
      std::size_t at = 0;
      const std::size_t n = core_.id_count();
      std::vector<std::pair<std::size_t, KeyId>> runs;
      try {
        for (std::size_t id = 0; id < n; ++id) {
          const KeyPayload& e = core_.payload(static_cast<KeyId>(id));
          if (e.shape != nullptr && shape_size(e.shape) >= 2) runs.emplace_back(e.args.first, static_cast<KeyId>(id));
        }
      } catch (...) {
        PyMem_Free(fresh);
        return;
      }
      std::sort(runs.begin(), runs.end());
      for (const auto& [first, id] : runs) {
        KeyPayload& e = core_.payload(id);
        const std::size_t k = shape_size(e.shape);
        std::memcpy(fresh + at, args_ + first, k * sizeof(PyObject*));
        e.args.first = at;
        at += k;
      }
      PyMem_Free(args_);
      args_ = fresh;
      args_count_ = args_cap_ = static_cast<std::uint32_t>(at);
      args_dead_ = 0;
    }
  }
}

}  // namespace corvane
