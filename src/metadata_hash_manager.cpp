// Interning of call keys into key ids.
#include "metadata_hash_manager.h"

#include <limits>

#include "py_introspection_utils.h"

namespace corvane {

MetadataHashManager::~MetadataHashManager() {
  // Clear the vector before releasing, so a finalizer never sees a half-released registry.
  std::vector<Entry> entries;
  entries.swap(entries_);
  for (const Entry& e : entries) Py_XDECREF(e.key);
}

namespace {
inline std::size_t slot_of(Py_hash_t hash, std::size_t mask) noexcept {
  // Spread the hash: small ints and tuples of them hash to clustered values.
  std::uint64_t h = static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h >> 32) & mask;
}
}  // namespace

template <typename Equal>
int MetadataHashManager::find_with(Py_hash_t hash, Equal&& equal, KeyId* out) const noexcept {
  if (table_.empty()) return 0;
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = slot_of(hash, mask);; i = (i + 1) & mask) {
    std::uint32_t slot = table_[i];
    if (slot == kEmpty) return 0;
    std::uint32_t id = slot - 1;
    const Entry& e = entries_[id];
    if (e.hash != hash) continue;
    // CAUTION: runs Python code. The stored key is the left operand. `entries_` cannot change
    // meanwhile: every change needs the store, which our caller holds.
    int eq = equal(e.key);
    if (eq < 0) return -1;
    if (eq) {
      *out = id;
      return 1;
    }
  }
}

int MetadataHashManager::find_id(Py_hash_t hash, PyObject* key, KeyId* out) const noexcept {
  return find_with(
      hash,
      [key](PyObject* stored) -> int {
        if (stored == key) return 1;
        Ref res = Ref::adopt(PyObject_RichCompare(stored, key, Py_EQ));
        if (!res) return -1;
        return PyObject_IsTrue(res.get());
      },
      out);
}

bool MetadataHashManager::find_identical(Py_hash_t hash, PyObject* key, KeyId* out) const noexcept {
  if (table_.empty()) return false;
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = slot_of(hash, mask);; i = (i + 1) & mask) {
    std::uint32_t slot = table_[i];
    if (slot == kEmpty) return false;
    std::uint32_t id = slot - 1;
    const Entry& e = entries_[id];
    if (e.hash != hash) continue;
    // An equal-hash key before ours would be compared first by a real lookup; leave it to one.
    if (e.key != key) return false;
    *out = id;
    return true;
  }
}

int MetadataHashManager::find_id(const PendingKey& key, KeyId* out) const noexcept {
  return find_with(key.hash, [&key](PyObject* stored) { return key.equals(stored); }, out);
}

void MetadataHashManager::insert_slot(std::uint32_t id) noexcept {
  const std::size_t mask = table_.size() - 1;
  std::size_t i = slot_of(entries_[id].hash, mask);
  while (table_[i] != kEmpty) i = (i + 1) & mask;
  table_[i] = id + 1;
}

int MetadataHashManager::grow() noexcept {
  return guarded(-1, [&]() -> int {
    std::size_t n = table_.empty() ? 8 : table_.size() * 2;
    table_.assign(n, kEmpty);
    // Re-inserting in id order keeps equal-hash ids in creation order along their paths.
    for (std::uint32_t id = 0; id < entries_.size(); ++id) insert_slot(id);
    return 0;
  });
}

int MetadataHashManager::intern(Py_hash_t hash, PyObject* key, KeyId* out, bool* created) noexcept {
  int found = find_id(hash, key, out);
  if (found < 0) return -1;
  *created = !found;
  if (found) return 0;
  return append(hash, Ref::add(key), out);
}

int MetadataHashManager::intern(const PendingKey& key, KeyId* out, bool* created) noexcept {
  int found = find_id(key, out);
  if (found < 0) return -1;
  *created = !found;
  if (found) return 0;
  Ref built = key.build();
  if (!built) return -1;
  return append(key.hash, std::move(built), out);
}

int MetadataHashManager::append(Py_hash_t hash, Ref key, KeyId* out) noexcept {
  if (entries_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
    PyErr_SetString(PyExc_MemoryError, "too many distinct call keys on one instance");
    return -1;
  }
  // Keep the table at most half full.
  if ((entries_.size() + 1) * 2 > table_.size() && grow() < 0) return -1;
  std::uint32_t id = static_cast<std::uint32_t>(entries_.size());
  int ok = guarded(-1, [&]() -> int {
    entries_.push_back(Entry{key.get(), hash});
    return 0;
  });
  if (ok < 0) return -1;
  (void)key.release();  // now owned by entries_
  insert_slot(id);
  *out = id;
  return 0;
}

int MetadataHashManager::lookup_id(PyObject* method_name, PyObject* kwargs, KeyId* out) const noexcept {
  CallKey ck;
  if (build_call_key(method_name, nullptr, nullptr, kwargs, &ck) < 0) return -1;
  int found = find_id(ck.hash, ck.key.get(), out);
  if (found < 0) return -1;
  if (!found) {
    PyErr_SetString(PyExc_KeyError, "No cache key found for provided signature");
    return -1;
  }
  return 0;
}

int MetadataHashManager::intern_method_key(PyObject* method_name, KeyId* out, bool* created) noexcept {
  CallKey ck;
  if (build_call_key(method_name, nullptr, nullptr, nullptr, &ck) < 0) return -1;
  return intern(ck.hash, ck.key.get(), out, created);
}


}  // namespace corvane
