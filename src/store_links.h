// Edges between the stores of different instances: the link through which other stores reach a
// store. Python-free, so that it can be unit-tested (and run under ThreadSanitizer) on its own.
//
// A store that takes part in such an edge has one link. The link is reference counted: the store
// holds one reference, and every edge that names the store from another store holds one more, so
// it outlives the store (and its instance) for as long as any edge names it, and tells those
// edges whether the store is still there. An edge never keeps an instance alive.
//
// Beside that, the link holds the store's side of the edges:
//   - its dependents: for a key of this store, the keys of other stores computed from it (the
//     walk of an invalidation reads them). Read and written only with the owning store held
//     (shared to read, exclusively to change), like the rest of the store;
//   - its sources: the links of the stores whose keys this store's keys depend on (each edge's
//     other end, for the reports). Written by the thread recording the edge, which holds the
//     other store and not this one, so kept under the link's own lock;
//   - its inbox: the invalidations that changes elsewhere have sent to this store. Any thread may
//     push one without waiting (a lock-free stack); only the store's exclusive holder takes them
//     off. A change that reached this store while someone held it thus waits in the inbox, and
//     every use of the store takes it in before it reads a state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>

#include "store_core.h"

namespace corvane {

// An invalidation queued for a store: the key from which its walk starts.
struct Delivery {
  Delivery* next;
  KeyId id;
  // The change it is part of (see the store's marked walks); 0 for none known.
  std::uint64_t change;
};

template <typename Alloc = NewAllocator>
class BasicStoreLink {
 public:
  // A key of this store (`from`) and a key of another store (`to`, in `target`'s store) that was
  // computed from it.
  struct Dependent {
    BasicStoreLink* target;
    KeyId from;
    KeyId to;
  };

  // A new link with one reference, its owner's; std::bad_alloc when there is no memory.
  static BasicStoreLink* make(void* owner) { return new (Alloc::allocate(sizeof(BasicStoreLink))) BasicStoreLink(owner); }

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    this->~BasicStoreLink();
    Alloc::release(this);
  }

  // ---- any thread ----------------------------------------------------------------------------

  bool alive() const noexcept { return alive_.load(std::memory_order_acquire); }
  // Whether an invalidation waits to be taken in. One load, for the hit paths.
  bool pending() const noexcept { return inbox_.load(std::memory_order_acquire) != 0; }
  // Queues an invalidation of `id` (and of what depends on it). Never waits and never fails:
  // without memory for it, the store is told to invalidate every valid key instead.
  void deliver(KeyId id, std::uint64_t change = 0) noexcept {
    Delivery* d = nullptr;
    try {
      d = static_cast<Delivery*>(Alloc::allocate(sizeof(Delivery)));
    } catch (...) {
      inbox_.fetch_or(kEverything, std::memory_order_release);
      return;
    }
    d->id = id;
    d->change = change;
    std::uintptr_t head = inbox_.load(std::memory_order_relaxed);
    std::uintptr_t next;
    do {
      d->next = reinterpret_cast<Delivery*>(head & ~kEverything);
      next = reinterpret_cast<std::uintptr_t>(d) | (head & kEverything);
    } while (!inbox_.compare_exchange_weak(head, next, std::memory_order_release, std::memory_order_relaxed));
  }
  // Runs `use(owner)` while the owner is still there, under the link's lock, so that the owner
  // cannot go meanwhile (its store's closing takes the same lock); false when it is gone.
  template <typename Use>
  bool with_owner(Use&& use) noexcept {
    LockHold lock(*this);
    if (!alive_.load(std::memory_order_relaxed)) return false;
    use(owner_);
    return true;
  }
  // Notes that a key of this store depends on a key of `source`'s store (retains `source`; a
  // source noted just before is not noted again). std::bad_alloc changes nothing.
  void add_source(BasicStoreLink* source) {
    LockHold lock(*this);
    if (!alive_.load(std::memory_order_relaxed)) return;
    SourceBlock* b = sources_;
    if (b != nullptr && b->n != 0 && b->links[b->n - 1] == source) return;
    if (b == nullptr || b->n == b->cap) {
      drop_gone_sources();
      b = sources_;
    }
    if (b == nullptr || b->n == b->cap) {
      const std::uint32_t cap = b == nullptr ? 2 : b->cap * 2;
      auto* fresh = static_cast<SourceBlock*>(Alloc::allocate(offsetof(SourceBlock, links) + cap * sizeof(BasicStoreLink*)));
      fresh->cap = cap;
      fresh->n = b == nullptr ? 0 : b->n;
      if (b != nullptr) {
        std::memcpy(fresh->links, b->links, b->n * sizeof(BasicStoreLink*));
        Alloc::release(b);
      }
      sources_ = b = fresh;
    }
    source->retain();
    b->links[b->n++] = source;
  }
  // Calls `f(source)` for each source still there, each retained for the call and released
  // after (f runs with no lock held; it must not throw). A source noted twice may be visited twice.
  template <typename F>
  void for_each_source(F&& f) {
    // Copied under the lock, visited outside it.
    BasicStoreLink** copy = nullptr;
    std::uint32_t n = 0;
    {
      LockHold lock(*this);
      drop_gone_sources();
      if (sources_ == nullptr || sources_->n == 0) return;
      n = sources_->n;
      copy = static_cast<BasicStoreLink**>(Alloc::allocate(n * sizeof(BasicStoreLink*)));
      for (std::uint32_t i = 0; i < n; ++i) {
        copy[i] = sources_->links[i];
        copy[i]->retain();
      }
    }
    for (std::uint32_t i = 0; i < n; ++i) f(copy[i]);
    for (std::uint32_t i = 0; i < n; ++i) copy[i]->release();
    Alloc::release(copy);
  }

  // ---- the owner: its store held (shared for the readers, exclusively for the rest) ------------

  // Every invalidation queued so far; `everything` when one stands for all valid keys. The
  // caller handles each and then frees the list (free_deliveries).
  struct Taken {
    Delivery* list;
    bool everything;
  };
  Taken take_deliveries() noexcept {
    const std::uintptr_t w = inbox_.exchange(0, std::memory_order_acquire);
    return Taken{reinterpret_cast<Delivery*>(w & ~kEverything), (w & kEverything) != 0};
  }
  static void free_deliveries(Delivery* d) noexcept {
    while (d != nullptr) {
      Delivery* next = d->next;
      Alloc::release(d);
      d = next;
    }
  }

  bool has_dependents() const noexcept { return count() != 0; }
  // Whether `to` in `target`'s store depends on `from` here.
  bool has_dependent(KeyId from, const BasicStoreLink* target, KeyId to) const noexcept {
    const Dependent* e = edges();
    const std::uint32_t n = count();
    for (std::uint32_t i = lower_bound(from); i < n && e[i].from == from; ++i) {
      if (e[i].target == target && e[i].to == to) return true;
    }
    return false;
  }
  // Whether any key of another store (still there or not) depends on `from` here.
  bool has_dependents_of(KeyId from) const noexcept {
    const std::uint32_t i = lower_bound(from);
    return i < count() && edges()[i].from == from;
  }
  // Whether a key of this store ever read a key of another store still noted (under the lock).
  bool has_sources() noexcept {
    LockHold lock(*this);
    return sources_ != nullptr && sources_->n != 0;
  }
  // Calls `f(target, to)` for every dependent of `from` whose store is still there.
  template <typename F>
  void for_each_dependent(KeyId from, F&& f) const noexcept {
    const Dependent* e = edges();
    const std::uint32_t n = count();
    for (std::uint32_t i = lower_bound(from); i < n && e[i].from == from; ++i) {
      if (e[i].target->alive()) f(e[i].target, e[i].to);
    }
  }
  // Calls `f(from, target, to)` for every dependent whose store is still there, by `from`.
  template <typename F>
  void for_each_dependent(F&& f) const noexcept {
    const Dependent* e = edges();
    const std::uint32_t n = count();
    for (std::uint32_t i = 0; i < n; ++i) {
      if (e[i].target->alive()) f(e[i].from, e[i].target, e[i].to);
    }
  }
  // Adds the dependent `to` of `target`'s store to `from` (retaining `target`), unless it is there.
  // Dependents whose store is gone are dropped when the list is full. std::bad_alloc changes
  // nothing (but may have dropped such dependents).
  void add_dependent(KeyId from, BasicStoreLink* target, KeyId to) {
    if (has_dependent(from, target, to)) return;
    std::uint32_t n = count();
    if (n == 1 && out_mode_ == kOne && !out_.one.target->alive()) {
      out_.one.target->release();
      n = 0;
    }
    if (n == 0) {
      out_.one = Dependent{target, from, to};
      out_mode_ = kOne;
      target->retain();
      return;
    }
    if (out_mode_ == kMany && n == out_.many->cap) {
      drop_gone_dependents();
      n = count();
    }
    if (out_mode_ == kOne || n == out_.many->cap) {
      const std::uint32_t cap = out_mode_ == kOne ? 4 : out_.many->cap * 2;
      if (cap >= UINT32_MAX / 2) throw std::bad_alloc();
      auto* fresh = static_cast<DependentBlock*>(Alloc::allocate(offsetof(DependentBlock, edges) + cap * sizeof(Dependent)));
      fresh->cap = cap;
      fresh->n = n;
      std::memcpy(static_cast<void*>(fresh->edges), edges(), n * sizeof(Dependent));
      if (out_mode_ == kMany) Alloc::release(out_.many);
      out_.many = fresh;
      out_mode_ = kMany;
    }
    // Sorted by `from`; a new edge goes after those of the same key.
    DependentBlock* b = out_.many;
    std::uint32_t at = lower_bound(from);
    while (at < b->n && b->edges[at].from == from) ++at;
    std::memmove(static_cast<void*>(b->edges + at + 1), b->edges + at, (b->n - at) * sizeof(Dependent));
    b->edges[at] = Dependent{target, from, to};
    ++b->n;
    target->retain();
  }
  // The store goes: every edge it holds is dropped (releasing the links they name), queued
  // invalidations are freed, and from now on the link says the store is gone. The owner then
  // releases its reference.
  void close() noexcept {
    {
      LockHold lock(*this);
      alive_.store(false, std::memory_order_release);
    }
    const std::uint32_t n = count();
    Dependent* e = edges();
    for (std::uint32_t i = 0; i < n; ++i) e[i].target->release();
    if (out_mode_ == kMany) Alloc::release(out_.many);
    out_mode_ = kNone;
    drop_sources();
    free_deliveries(take_deliveries().list);
  }

  // The number of dependents and sources held, gone ones included (for the unit tests).
  std::size_t dependent_count() const noexcept { return count(); }
  std::size_t source_count() noexcept {
    LockHold lock(*this);
    return sources_ == nullptr ? 0 : sources_->n;
  }

 private:
  static constexpr std::uintptr_t kEverything = 1;
  enum : std::uint8_t { kNone, kOne, kMany };
  struct DependentBlock {
    std::uint32_t n, cap;
    Dependent edges[1];  // `cap` of them, sorted by `from`
  };
  struct SourceBlock {
    std::uint32_t n, cap;
    BasicStoreLink* links[1];
  };
  // The link's lock: a few instructions are done under it, never a wait or Python code.
  class LockHold {
   public:
    explicit LockHold(BasicStoreLink& l) noexcept : l_(l) {
      while (l_.locked_.exchange(true, std::memory_order_acquire)) {
        while (l_.locked_.load(std::memory_order_relaxed)) std::this_thread::yield();
      }
    }
    ~LockHold() { l_.locked_.store(false, std::memory_order_release); }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

   private:
    BasicStoreLink& l_;
  };

  explicit BasicStoreLink(void* owner) noexcept : owner_(owner) {}
  ~BasicStoreLink() {
    // Only links of stores already closed reach here (or, in the unit tests, never used).
    if (out_mode_ == kMany) Alloc::release(out_.many);
    drop_sources();
    free_deliveries(take_deliveries().list);
  }

  std::uint32_t count() const noexcept {
    return out_mode_ == kNone ? 0 : out_mode_ == kOne ? 1 : out_.many->n;
  }
  Dependent* edges() noexcept { return out_mode_ == kMany ? out_.many->edges : &out_.one; }
  const Dependent* edges() const noexcept { return out_mode_ == kMany ? out_.many->edges : &out_.one; }
  std::uint32_t lower_bound(KeyId from) const noexcept {
    const Dependent* e = edges();
    std::uint32_t lo = 0, hi = count();
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (e[mid].from < from) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  void drop_gone_dependents() noexcept {
    if (out_mode_ != kMany) return;
    DependentBlock* b = out_.many;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < b->n; ++i) {
      if (b->edges[i].target->alive()) {
        b->edges[kept++] = b->edges[i];
      } else {
        b->edges[i].target->release();
      }
    }
    b->n = kept;
  }
  // Under the lock.
  void drop_gone_sources() noexcept {
    SourceBlock* b = sources_;
    if (b == nullptr) return;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < b->n; ++i) {
      if (b->links[i]->alive()) {
        b->links[kept++] = b->links[i];
      } else {
        b->links[i]->release();
      }
    }
    b->n = kept;
  }
  void drop_sources() noexcept {
    SourceBlock* b;
    {
      LockHold lock(*this);
      b = sources_;
      sources_ = nullptr;
    }
    if (b == nullptr) return;
    for (std::uint32_t i = 0; i < b->n; ++i) b->links[i]->release();
    Alloc::release(b);
  }

  std::atomic<std::uint32_t> refs_{1};
  std::atomic<bool> alive_{true};
  std::atomic<bool> locked_{false};
  std::uint8_t out_mode_ = kNone;
  // The head of the queued invalidations, with kEverything set in its low bit when one stands
  // for all valid keys.
  std::atomic<std::uintptr_t> inbox_{0};
  void* owner_;
  SourceBlock* sources_ = nullptr;
  union {
    Dependent one;
    DependentBlock* many;
  } out_{};
};

}  // namespace corvane
