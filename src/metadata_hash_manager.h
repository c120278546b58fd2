// The key registry of a store: interns call keys (Python tuples) into dense key ids, finds the id
// of a key again by its Python hash and Python equality, and gives the key back for an id.
#pragma once

#include <cstdint>
#include <vector>

#include "py_introspection_utils.h"
#include "pyref.h"
#include "store_core.h"

namespace corvane {

class MetadataHashManager {
 public:
  MetadataHashManager() = default;
  MetadataHashManager(const MetadataHashManager&) = delete;
  MetadataHashManager& operator=(const MetadataHashManager&) = delete;
  ~MetadataHashManager();

  // All of these run with the store held exclusively, except key_of (shared). The equality tests
  // run Python code (a user __eq__ or __bool__); nothing in the registry changes while they run.

  // 1 and *out set when an equal key is stored, 0 when none, -1 with the exception set.
  int find_id(Py_hash_t hash, PyObject* key, KeyId* out) const noexcept;
  // The id of an equal stored key or a new id (*created tells which); -1 on error. `key` is
  // borrowed: the registry takes its own reference only when the key is new, so interning a key
  // that other stores share (a decorator's) touches its reference count once per store.
  int intern(Py_hash_t hash, PyObject* key, KeyId* out, bool* created) noexcept;
  // Whether this very key object is stored; compares nothing, so never runs Python code.
  bool find_identical(Py_hash_t hash, PyObject* key, KeyId* out) const noexcept;
  // The same for a cached call's key that may not be built yet; it is built only when new.
  int find_id(const PendingKey& key, KeyId* out) const noexcept;
  int intern(const PendingKey& key, KeyId* out, bool* created) noexcept;
  // The id of the existing key (method name, keywords); KeyError when there is none.
  int lookup_id(PyObject* method_name, PyObject* kwargs, KeyId* out) const noexcept;
  // The id of (method name, ()), created when new.
  int intern_method_key(PyObject* method_name, KeyId* out, bool* created) noexcept;
  // Borrowed; nullptr for an unknown id.
  PyObject* key_of(KeyId id) const noexcept {
    return id < entries_.size() ? entries_[static_cast<std::size_t>(id)].key : nullptr;
  }
  KeyId next_id() const noexcept { return entries_.size(); }

 private:
  static constexpr std::uint32_t kEmpty = 0;  // table slots hold id + 1
  template <typename Equal>
  int find_with(Py_hash_t hash, Equal&& equal, KeyId* out) const noexcept;
  int append(Py_hash_t hash, Ref key, KeyId* out) noexcept;
  void insert_slot(std::uint32_t id) noexcept;
  int grow() noexcept;

  // The call key of each id (owned) with its hash, side by side: a lookup that reaches an id
  // reads both from one place in memory.
  struct Entry {
    PyObject* key;
    Py_hash_t hash;
  };
  std::vector<Entry> entries_;
  // Open addressing with linear probing over the hash values. No entry is ever removed, so the
  // ids with one hash lie along its probe path in the order they were created.
  std::vector<std::uint32_t> table_;
};

}  // namespace corvane
