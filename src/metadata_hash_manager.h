// The key registry of a store: interns call keys into dense key ids, finds the id of a key again
// by its Python hash and Python equality, and gives the key back for an id.
//
// Keys are kept compactly: an entry holds the key's hash, the index of its shape (the method name
// and the sorted parameter names, shared by every key of one method and argument layout) and the
// position of its argument values in one array of owned references. A key tuple
// ('name', (('param', value), ...)) is built only when a key is handed to Python (the reports);
// it equals, and hashes as, the key the entry stands for.
#pragma once

// Python.h comes before any standard header: it sets macros that those headers read.
#include "pyref.h"

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "py_introspection_utils.h"
#include "store_core.h"

namespace corvane {

class MetadataHashManager {
 public:
  MetadataHashManager() = default;
  MetadataHashManager(const MetadataHashManager&) = delete;
  MetadataHashManager& operator=(const MetadataHashManager&) = delete;
  ~MetadataHashManager();

  // All of these run with the store held exclusively, except the readers at the end (shared).
  // The equality tests run Python code (a user __eq__ or __bool__); nothing in the registry
  // changes while they run.

  // 1 and *out set when an equal key is stored, 0 when none, -1 with the exception set. Keys are
  // compared as their tuples would be, the stored key as the left operand.
  int find_id(const PendingKey& key, KeyId* out) const noexcept;
  // Interning, in two halves (the store makes room for a new id between them): find_id, also
  // telling the empty slot where the search ended, and the appending of a key that was not
  // found, given that slot (nothing may have changed the registry in between). A new key takes a
  // reference to each of its argument values, and the registry one to its shape the first time
  // it sees that shape.
  int find_slot(const PendingKey& key, KeyId* out, std::size_t* empty_slot) const noexcept;
  // As find_slot, but only as far as no Python code runs and nothing can raise or warn, so that
  // readers sharing the store may call it: the values are compared by identity, or as exact
  // built-in ints, floats, strs, bytes and tuples of them, each answer the one `==` gives. -1
  // (and no exception) where only `==` itself can tell: someone's __eq__, numbers of different
  // types, a comparison that may warn.
  int probe_quietly(const PendingKey& key, KeyId* out, std::size_t* empty_slot) const noexcept;
  int append(const PendingKey& key, std::size_t empty_slot, KeyId* out) noexcept;
  // Remembers the key's own shape object (if it has one) by identity, for a key that was found
  // stored: it may have been made under another shape object (a no-argument key first interned
  // as someone's declared dependency), and find_identical only knows the objects it was told.
  // 0, or -1 with the exception set.
  int learn_shape(const PendingKey& key) noexcept;
  // Whether a key without arguments of this very shape object is stored, without comparing
  // anything (so never running Python code, and changing nothing, so readers may share it);
  // false also when an equal-hash key comes first.
  bool find_identical(Py_hash_t hash, PyObject* shape, KeyId* out) const noexcept;
  // The id of the existing key (method name, keywords); KeyError when there is none.
  int lookup_id(PyObject* method_name, PyObject* kwargs, KeyId* out) const noexcept;

  // The key tuple of `id`, built the first time it is asked for and kept from then on, so that
  // every report hands out the same object; nullptr without an exception for an unknown id,
  // nullptr with one when building fails. Runs under a shared hold: readers on several threads
  // may build at once, and the first to publish its tuple wins.
  Ref key_of(KeyId id) const noexcept;
  // The method name of `id`'s key (borrowed) and whether it has no arguments; nullptr for an
  // unknown id.
  PyObject* method_name_of(KeyId id, bool* no_arguments) const noexcept;
  KeyId next_id() const noexcept { return entries_.size(); }

 private:
  static constexpr std::uint32_t kEmpty = 0;  // table slots hold id + 1
  struct Entry {
    Py_hash_t hash;
    std::uint32_t shape;  // index into shapes_
    std::uint32_t first;  // index of its first argument value in values_
  };
  // One shape this registry uses, and every shape object it has seen with that content.
  struct Shape {
    PyObject* shape;  // (method name, (param, ...)), owned through its entry in aliases_
    std::uint32_t count;
  };
  struct ShapeAlias {
    Ref object;
    std::uint32_t index;
  };
  // The key tuple of one id once reported. Readers under a shared hold may fill it at once, so
  // it is published by compare-and-swap; it owns the tuple it holds.
  struct ReportedKey {
    std::atomic<PyObject*> key{nullptr};
    ReportedKey() = default;
    ReportedKey(ReportedKey&& o) noexcept : key(o.key.exchange(nullptr, std::memory_order_relaxed)) {}
    ReportedKey& operator=(ReportedKey&&) = delete;
    ~ReportedKey() { Py_XDECREF(key.load(std::memory_order_relaxed)); }
  };

  template <bool Quiet>
  int compare(const Entry& e, const PendingKey& key) const noexcept;
  template <bool Quiet>
  int probe(const PendingKey& key, KeyId* out, std::size_t* empty_slot) const noexcept;
  // The index of a shape equal to the key's, adding one when there is none; -1 on error.
  // A long-lived shape object (the key's own `shape`) is remembered by identity as well.
  std::int64_t shape_index(const PendingKey& key) noexcept;
  std::int64_t known_shape(PyObject* shape) noexcept;
  void insert_slot(std::uint32_t id) noexcept;

  std::vector<Entry> entries_;
  std::vector<Ref> values_;  // the argument values of every key, each key's in one run
  mutable std::vector<ReportedKey> reported_;  // by id
  std::vector<Shape> shapes_;
  std::vector<ShapeAlias> aliases_;  // shape objects known by identity, canonical ones included
  std::unordered_map<PyObject*, std::uint32_t> shape_of_object_;  // alias object -> shape index
  std::unordered_multimap<Py_hash_t, std::uint32_t> shapes_by_hash_;
  // The last identity lookup that succeeded (the object is borrowed from aliases_); used and
  // changed only with the store held exclusively.
  PyObject* last_alias_object_ = nullptr;
  std::uint32_t last_alias_index_ = 0;
  // Open addressing with linear probing over the hash values. No entry is ever removed, so the
  // ids with one hash lie along its probe path in the order they were created.
  std::vector<std::uint32_t> table_;
};

}  // namespace corvane
