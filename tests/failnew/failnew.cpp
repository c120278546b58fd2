// The global allocation functions, on malloc and free, with one allocation made to fail on
// request (see failnew.h). Disarmed, an allocation costs one relaxed load more than malloc.
#include "failnew.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Sends each form of operator new through one shared countdown before it reaches malloc, while the
// delete forms go straight to free. Arming sets the countdown, each counted allocation lowers it
// by one, and the one that takes it from 1 to 0 throws.
std::atomic<std::size_t> g_countdown{0};  // 0: disarmed; 1: the next allocation fails
std::atomic<std::size_t> g_seen{0};

bool counted_allocation_fails() noexcept {
  std::size_t left = g_countdown.load(std::memory_order_relaxed);
  while (left != 0) {
    // A failed exchange reloads left and the loop tests it again, so racing threads each take a
    // different step and the countdown never wraps below 0. Armed with 3, calls take 3, 2 and 1,
    // and the last fails.
    if (g_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      g_seen.fetch_add(1, std::memory_order_relaxed);
      return left == 1;
    }
  }
  return false;
}

}  // namespace

extern "C" void corvane_failnew_arm(std::size_t nth) noexcept {
  g_countdown.store(0, std::memory_order_relaxed);
  if (nth == 0) return;
  g_seen.store(0, std::memory_order_relaxed);
  g_countdown.store(nth, std::memory_order_relaxed);
}

extern "C" std::size_t corvane_failnew_seen() noexcept { return g_seen.load(std::memory_order_relaxed); }

void* operator new(std::size_t size) {
  if (counted_allocation_fails()) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhaustion, so a zero size asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // Turns both the requested failure and a real one into null.
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
