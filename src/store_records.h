// The records of a store: one per key id, holding the key, its value, and (through the core) its
// state and edges. Their key registry interns call keys into dense key ids, finds the id of a key
// again by its Python hash and Python equality, and gives the key back for an id.
//
// A key lives in its store's record (beside its value, state and edges): its hash, its shape
// (the method name and the sorted parameter names, one object shared by every key of one method
// and argument layout) and its argument values (the one value inline, several in one run of an
// array of the registry's). A key tuple ('name', (('param', value), ...)) is built only when a
// key is handed to Python (the reports); it equals, and hashes as, the key the record stands for.
//
// The index over the records is sized like a dict's: none at all for a few keys (their hashes
// are read in turn), then slots of 2, 4 and 8 bytes as the key count grows, each holding the id
// with bits of its hash beside it (8 bits in the two smaller sizes, 32 in the largest), so that
// a probe rejects a slot of another hash without reading its record.
#pragma once

// Python.h comes before any standard header: it sets macros that those headers read.
#include "pyref.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

#include "py_introspection_utils.h"
#include "store_core.h"

namespace corvane {

// The interpreter's allocator, for memory touched only with a thread attached: its memory tools
// see it, and its freed memory is reused and given back like the interpreter's own.
struct PyMemAllocator {
  static void* allocate(std::size_t bytes) {
    void* p = PyMem_Malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  static void release(void* p) noexcept { PyMem_Free(p); }
  static void* reallocate(void* p, std::size_t /*old_bytes*/, std::size_t bytes) {
    void* fresh = PyMem_Realloc(p, bytes);
    if (fresh == nullptr) throw std::bad_alloc();
    return fresh;
  }
};

// What a store's record holds beside the core's bookkeeping; every reference is owned.
struct KeyPayload {
  Py_hash_t hash;
  PyObject* shape;  // (method name, (param, ...)), exact strs only
  union {
    PyObject* one;      // the argument value of a key with one
    std::size_t first;  // the position of the first of several in the registry's array
  } args;
  PyObject* value;  // the cached value, nullptr for none
};

using RecordCore = BasicStoreCore<KeyPayload, PyMemAllocator>;

class StoreRecords {
 public:
  StoreRecords() = default;
  StoreRecords(const StoreRecords&) = delete;
  StoreRecords& operator=(const StoreRecords&) = delete;
  // Releases the keys (the store releases the values first).
  ~StoreRecords();

  // The key registry. All of these run with the store held exclusively, except the readers at
  // the end (shared). The equality tests run Python code (a user __eq__ or __bool__); nothing in
  // the registry changes while they run.

  // 1 and *out set when an equal key is stored, 0 when none, -1 with the exception set. Keys are
  // compared as their tuples would be, the stored key as the left operand.
  int find_id(const KeyView& key, KeyId* out) const noexcept;
  // Interning, in two halves: find_id, also telling where the search ended, and the appending
  // of a key that was not found, given that place (nothing may have changed the registry in
  // between). A new key takes a reference to its shape and to each of its argument values.
  int find_slot(const KeyView& key, KeyId* out, std::size_t* empty_slot) const noexcept;
  // As find_slot, but only as far as no Python code runs and nothing can raise or warn, so that
  // readers sharing the store may call it: the values are compared by identity, or as exact
  // built-in ints, floats, strs, bytes and tuples of them, each answer the one `==` gives. -1
  // (and no exception) where only `==` itself can tell: someone's __eq__, numbers of different
  // types, a comparison that may warn.
  int probe_quietly(const KeyView& key, KeyId* out, std::size_t* empty_slot) const noexcept;
  // probe_quietly, for the hit paths: a store of a few keys (no index) is scanned inline, its
  // first record of the key's hash taken at once when it holds the key's very objects, and the
  // pass goes on out of line from there only where values must be compared.
  [[gnu::always_inline]] int probe_quietly_inline(const KeyView& key, KeyId* out,
                                                  std::size_t* empty_slot) const noexcept {
    if (index_ != nullptr) return probe_quietly(key, out, empty_slot);
    *empty_slot = SIZE_MAX;
    const std::size_t n = core_.id_count();
    for (std::size_t id = 0; id < n; ++id) {
      const KeyPayload& e = core_.payload(static_cast<KeyId>(id));
      if (e.hash != key.hash) continue;
      if (same_objects(e, key)) {
        *out = static_cast<KeyId>(id);
        return 1;
      }
      return scan_few_quietly_from(key, id, out);
    }
    return 0;
  }
  int append(const KeyView& key, std::size_t empty_slot, KeyId* out) noexcept;
  // For a key found stored: from now on its record holds the key's own long-lived shape object
  // (when it has one), which is equal to the one it holds. The record may have been made under
  // another object (a no-argument key first interned as someone's declared dependency), and
  // find_identical knows a key only by the object its record holds.
  void learn_shape(KeyId id, const KeyView& key) noexcept;
  // Whether a key without arguments of this very shape object is stored, without comparing
  // anything (so never running Python code, and changing nothing, so readers may share it);
  // false also when an equal-hash key comes first.
  bool find_identical(Py_hash_t hash, PyObject* shape, KeyId* out) const noexcept;
  // The id of the existing key (method name, keywords); KeyError when there is none, unless
  // keys of its shape were forgotten (see forgot_shape_of): then *out is kForgottenKey, an id
  // past every record, which reads as a key without a state or a value.
  int lookup_id(PyObject* method_name, PyObject* kwargs, KeyId* out) const noexcept;

  // The key tuple of `id`, built the first time it is asked for and kept from then on, so that
  // every report hands out the same object; nullptr without an exception for an unknown id,
  // nullptr with one when building fails. Runs under a shared hold: readers on several threads
  // may build at once, and the first to publish its tuple wins.
  Ref key_of(KeyId id) const noexcept;
  // The method name of `id`'s key (borrowed) and whether it has no arguments; nullptr for an
  // unknown id.
  PyObject* method_name_of(KeyId id, bool* no_arguments) const noexcept;
  KeyId next_id() const noexcept { return core_.next_new_id(); }
  // An id past every record (see lookup_id).
  static constexpr KeyId kForgottenKey = UINT32_MAX;
  // The shape of `id`'s key and its argument values (`shape_size(shape)` of them), borrowed.
  // nullptr for a forgotten id.
  PyObject* shape_of(KeyId id) const noexcept { return core_.payload(id).shape; }
  PyObject* const* arguments_of(KeyId id) const noexcept { return args_of(core_.payload(id)); }
  static std::size_t arity(PyObject* shape) noexcept { return shape_size(shape); }
  // The records the keys live in, with their values, states and edges.
  RecordCore& core() noexcept { return core_; }
  const RecordCore& core() const noexcept { return core_; }
  // Whether keys of the shape of `key` (its method and parameter names) were forgotten here: an
  // access method then takes a key it does not find for one that was cleared.
  bool forgot_shape_of(const KeyView& key) const noexcept;
  // The shapes of the keys forgotten so far (borrowed; travels with the store), and one more
  // such shape noted (an arrival's; may throw std::bad_alloc).
  std::size_t forgotten_shape_count() const noexcept { return forgotten_ == nullptr ? 0 : forgotten_->size(); }
  PyObject* forgotten_shape(std::size_t i) const noexcept { return (*forgotten_)[i]; }
  void note_forgotten_shape(PyObject* shape);
  // Forgets the keys that nothing refers to any more (see BasicStoreCore::forget_keys): no value,
  // not Valid, no running call, every dependent forgotten too, and `keeps(id)` false (the store's
  // own reasons, such as an edge with another store). Their shapes, argument values and report
  // keys are moved to `released` for the caller to release once the store is whole (releases may
  // run finalizers); their ids go to new keys later. Returns how many went; without memory for
  // its room, none go.
  template <typename Keeps>
  std::size_t forget_unused(Keeps keeps, std::vector<PyObject*>* released) noexcept {
    auto may_forget = [&](KeyId id) noexcept { return core_.payload(id).value == nullptr && !keeps(id); };
    // Most clears of a store with values that stay find nothing to forget: they make no room.
    if (!core_.any_forgettable(may_forget)) return 0;
    std::size_t gone = 0;
    try {
      // A key gives up at most its shape, its one inline argument and its report key; the
      // arguments of keys with several are in the array. Room for every shape among the
      // forgotten ones, too, so that nothing below allocates.
      released->reserve(released->size() + 3 * core_.live_count() + args_count_);
      std::vector<PyObject*> shapes;  // the forgotten keys' shapes, borrowed from `released`
      shapes.reserve(core_.live_count());
      gone = core_.forget_keys(may_forget,
          [&](KeyId id, KeyPayload& e) noexcept { take_key(id, e, released, &shapes); });
      note_forgotten_shapes(shapes);
    } catch (...) {
      return 0;
    }
    if (gone != 0) after_forgetting();
    if (forgotten_ != nullptr && forgotten_->empty()) {
      delete forgotten_;
      forgotten_ = nullptr;
    }
    return gone;
  }

  // For the cycle collector: visits, once each, every reference the records own: each key's
  // shape and argument values, each stored value and each key tuple reported so far; the first
  // visit that answers non-zero ends it with that answer. Takes no hold, and so may run while
  // another thread (or this one) is paused inside a use of the store: it reads only what every
  // step leaves whole wherever a thread can be paused (see the re-entry points in
  // corvane_base.h), and the reported tuples as their readers publish them.
  int traverse(visitproc visit, void* arg) const noexcept;

 private:
  // The key tuples reported so far, by id: made by the first report, under a shared hold (so
  // published by compare-and-swap, as each tuple in it is), and grown by append.
  struct Reported {
    std::size_t size;
    std::atomic<PyObject*> keys[1];  // `size` of them
  };

  template <bool Quiet>
  int compare(const KeyPayload& e, const KeyView& key) const noexcept;
  template <bool Quiet>
  int probe(const KeyView& key, KeyId* out, std::size_t* empty_slot) const noexcept;
  // The rest of a pass over a few keys, from the record `from` on (whose hash is the key's),
  // comparing values quietly.
  int scan_few_quietly_from(const KeyView& key, std::size_t from, KeyId* out) const noexcept;
  // A pass over the keys of a store without an index, from the record `from` on.
  template <bool Quiet>
  int scan_few(const KeyView& key, std::size_t from, KeyId* out) const noexcept;
  // 1 when the record (of the key's hash) holds the key, 0 when not, -1 as compare.
  template <bool Quiet>
  int holds_key(const KeyPayload& e, const KeyView& key) const noexcept;
  template <bool Quiet, typename Slot>
  int probe_in(const Slot* index, const KeyView& key, KeyId* out, std::size_t* empty_slot) const noexcept;
  // Whether the key was bound with the record's very shape object and the very argument
  // objects it holds: then it is the record's key, with nothing to compare (the common hit).
  [[gnu::always_inline]] bool same_objects(const KeyPayload& e, const KeyView& key) const noexcept {
    if (e.shape != key.shape) return false;
    if (key.count == 1) return e.args.one == key.items[0].value;
    const std::size_t n = key.count;
    for (std::size_t i = 0; i < n; ++i) {
      if (args_[e.args.first + i] != key.items[i].value) return false;
    }
    return true;
  }
  PyObject* const* args_of(const KeyPayload& e) const noexcept {
    const std::size_t n = shape_size(e.shape);
    return n == 1 ? &e.args.one : n == 0 ? nullptr : args_ + e.args.first;
  }
  static std::size_t shape_size(PyObject* shape) noexcept {
    return static_cast<std::size_t>(PyTuple_GET_SIZE(PyTuple_GET_ITEM(shape, 1)));
  }
  // Room for the index of `count` keys with ids below `id_bound`; may throw std::bad_alloc, and
  // then changes nothing. True when a new index was made (the slot a search found is then stale).
  bool reserve_index(std::size_t count, std::size_t id_bound);
  void insert_slot(KeyId id) noexcept;
  static Reported* make_reported(std::size_t size);
  // Empties a forgotten key's record, its references (and its report key) moved to `released`
  // (with room for them); the record then matches no key (no hash is -1).
  void take_key(KeyId id, KeyPayload& e, std::vector<PyObject*>* released, std::vector<PyObject*>* shapes) noexcept;
  // After keys were forgotten: the index over the keys that stay (in the order their ids lie
  // along each probe path), and the argument array without the forgotten keys' runs.
  void after_forgetting() noexcept;
  // Adds the shapes not known yet to forgotten_ (with a reference each). Without memory, some
  // are not added: their keys then read as never made.
  void note_forgotten_shapes(std::vector<PyObject*>& shapes) noexcept;
  // Whether forgotten_ holds a shape equal to `shape`.
  bool knows_forgotten(PyObject* shape) const noexcept;
  // Re-inserts every live key into `fresh` (zeroed, 1 << log slots of `bytes`): in the order of
  // the old index's probe paths where there is one, so that keys of one hash stay in the order
  // they were made in along their paths, otherwise in id order.
  void refill_index(void* fresh, std::uint8_t log, std::uint8_t bytes) const noexcept;

  RecordCore core_;
  // The argument values of every key with several, each key's in one run.
  PyObject** args_ = nullptr;
  std::uint32_t args_count_ = 0, args_cap_ = 0;
  // Open addressing with linear probing; each slot holds 0 (empty) or id + 1 in its low bits
  // and bits of the hash above them. No slot is ever emptied in place, so the keys with one hash
  // lie along its probe path in the order they were made (a forgotten key's slot is taken out,
  // and a bigger index made, by re-inserting along the old paths' order). nullptr while there
  // are few records. The slot size is chosen by the highest id, not the number of keys: a
  // forgotten id below it is given out again.
  void* index_ = nullptr;
  std::uint8_t index_log_ = 0;   // the index has 1 << index_log_ slots
  std::uint8_t slot_bytes_ = 0;  // 2, 4 or 8
  std::uint32_t args_dead_ = 0;  // entries of forgotten keys (nullptr) among the arguments
  // The shapes (owned) of the keys forgotten so far, each once, in the order of their method
  // names' hashes; nullptr until a key is.
  std::vector<PyObject*>* forgotten_ = nullptr;
  mutable std::atomic<Reported*> reported_{nullptr};
};

}  // namespace corvane
