// Tests of the non-blocking use guard: its word, its refusals, and a multi-threaded run in which
// threads take it to read and change one StoreCore (meant to be run under ThreadSanitizer too).
#include "store_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_probe.h"

namespace {

using corvane::CallFrame;
using corvane::KeyId;
using corvane::StoreCore;
using corvane::ValidationState;
using corvane_test::call_depth;
using corvane_test::UseGuard;
using corvane_test::word;

// Checks a use guard through its word, which is 0 when free, n with n shared users and kExclusive
// under exclusive use. The single-threaded tests compare grants, refusals and releases with that
// word. The stress test then runs hammer on 4 to 8 threads over one GuardedStore, where the store
// and the plain fields are touched between a granted request and its release. Each thread mirrors
// its own call stack in a local vector and writes to its own ThreadReport, which is read after the
// join.
TEST(UseGuard, ExclusiveUseRefusesEveryOtherRequest) {
  UseGuard guard;
  EXPECT_EQ(word(guard), 0);
  ASSERT_TRUE(guard.try_acquire_exclusive());
  EXPECT_EQ(word(guard), UseGuard::kExclusive);
  EXPECT_FALSE(guard.try_acquire_shared());
  EXPECT_FALSE(guard.try_acquire_exclusive());
  EXPECT_EQ(word(guard), UseGuard::kExclusive) << "a refused request must leave the word alone";
  guard.release_exclusive();
  EXPECT_EQ(word(guard), 0);
  EXPECT_TRUE(guard.try_acquire_shared());
  guard.release_shared();
  EXPECT_TRUE(guard.try_acquire_exclusive());
  guard.release_exclusive();
  EXPECT_EQ(word(guard), 0);
}

TEST(UseGuard, SharedUsersCountUpAndExclusiveWaitsForTheLast) {
  UseGuard guard;
  constexpr int kUsers = 5;
  for (int i = 1; i <= kUsers; ++i) {
    ASSERT_TRUE(guard.try_acquire_shared());
    EXPECT_EQ(word(guard), i);
  }
  // The word falls from 5 to 1 and exclusive use is refused at every step, even with one user
  // left; only the last release brings it to 0.
  for (int i = kUsers; i >= 1; --i) {
    EXPECT_FALSE(guard.try_acquire_exclusive()) << i << " shared users left";
    EXPECT_EQ(word(guard), i);
    guard.release_shared();
  }
  EXPECT_EQ(word(guard), 0);
  ASSERT_TRUE(guard.try_acquire_exclusive());
  guard.release_exclusive();
}

TEST(UseGuard, OnlyTheSoleReaderTurnsItsHoldExclusive) {
  UseGuard guard;
  EXPECT_FALSE(guard.try_upgrade()) << "nothing held";
  ASSERT_TRUE(guard.try_acquire_shared());
  ASSERT_TRUE(guard.try_acquire_shared());
  EXPECT_FALSE(guard.try_upgrade()) << "another reader shares it";
  EXPECT_EQ(word(guard), 2);
  guard.release_shared();
  // The upgrade takes over the one remaining shared hold, moving the word from 1 to kExclusive.
  // One release_exclusive therefore ends it, with no release_shared owed.
  ASSERT_TRUE(guard.try_upgrade());
  EXPECT_EQ(word(guard), UseGuard::kExclusive);
  EXPECT_FALSE(guard.try_acquire_shared());
  EXPECT_FALSE(guard.try_acquire_exclusive());
  EXPECT_FALSE(guard.try_upgrade());
  EXPECT_EQ(word(guard), UseGuard::kExclusive) << "refused requests leave the word as it was";
  guard.release_exclusive();
  EXPECT_EQ(word(guard), 0);
}

// Writers go first: a waiting exclusive request turns new readers away, but not a reader that
// already shares the word (a nested read), nor the one reader whose hold turns exclusive; the
// waiter gets the word once its users are gone, and giving up leaves the word as it was.
TEST(UseGuard, AWaitingWriterGoesBeforeNewReaders) {
  UseGuard guard;
  ASSERT_TRUE(guard.try_acquire_shared());
  EXPECT_FALSE(guard.try_acquire_exclusive());
  guard.start_waiting();
  EXPECT_FALSE(guard.try_acquire_shared()) << "a new reader waits behind the writer";
  EXPECT_FALSE(guard.try_acquire_exclusive()) << "so does a new writer";
  EXPECT_FALSE(guard.try_acquire_exclusive_as_waiter()) << "the reader is still there";
  ASSERT_TRUE(guard.try_acquire_shared_beside_waiters()) << "a nested read is never made to wait";
  guard.release_shared();
  guard.release_shared();
  ASSERT_TRUE(guard.try_acquire_exclusive_as_waiter());
  EXPECT_EQ(word(guard), UseGuard::kExclusive) << "granted, the waiter no longer counts";
  EXPECT_FALSE(guard.try_acquire_shared_beside_waiters());
  guard.release_exclusive();
  EXPECT_EQ(word(guard), 0);

  ASSERT_TRUE(guard.try_acquire_shared());
  guard.start_waiting();
  ASSERT_TRUE(guard.try_upgrade()) << "the sole reader turns its hold exclusive ahead of the waiter";
  guard.release_exclusive();
  guard.stop_waiting();  // the waiter gives up (a signal)
  EXPECT_EQ(word(guard), 0);
  EXPECT_TRUE(guard.try_acquire_shared());
  guard.release_shared();
}

// Threads that wait as the module does (trying again until granted) all get through, and no
// reader is inside while a writer is, with readers arriving all the time.
TEST(UseGuard, WaitingThreadsAllGetThroughAndNeverOverlapAWriter) {
  UseGuard guard;
  std::atomic<int> readers{0}, writers{0}, violations{0};
  std::atomic<long> writes{0};
  std::atomic<bool> stop{false};
  auto read_loop = [&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (!guard.try_acquire_shared()) {
        std::this_thread::yield();
        continue;
      }
      readers.fetch_add(1);
      if (writers.load() != 0) violations.fetch_add(1);
      readers.fetch_sub(1);
      guard.release_shared();
    }
  };
  auto write_loop = [&] {
    for (int i = 0; i < 2000; ++i) {
      if (!guard.try_acquire_exclusive()) {
        guard.start_waiting();
        while (!guard.try_acquire_exclusive_as_waiter()) std::this_thread::yield();
      }
      if (writers.fetch_add(1) != 0 || readers.load() != 0) violations.fetch_add(1);
      writers.fetch_sub(1);
      writes.fetch_add(1);
      guard.release_exclusive();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(read_loop);
  std::vector<std::thread> writer_threads;
  for (int i = 0; i < 2; ++i) writer_threads.emplace_back(write_loop);
  for (std::thread& t : writer_threads) t.join();
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(writes.load(), 4000) << "no writer was starved by the readers";
  EXPECT_EQ(word(guard), 0);
}

// ---------------------------------------------------------------------------------------------
// Several threads use one store through one guard, the way the cached call does: exclusive use to
// change anything, shared use to read, never waiting (a refused request is simply dropped).

struct GuardedStore {
  UseGuard guard;
  StoreCore core;                     // only touched with `guard` held
  KeyId next_id = 0;                  // registry stand-in, changed only with exclusive use
  int exclusive_inside = 0;           // plain on purpose: a broken guard makes this a data race
  std::atomic<int> shared_inside{0};  // readers currently inside
};

struct ThreadReport {
  long exclusive_uses = 0;
  long shared_uses = 0;
  // Counts iterations dropped at their first request. A refused upgrade is not counted here, since
  // that iteration still ends as a shared use.
  long refused = 0;
  int violations = 0;
  std::string first_violation;
  std::vector<CallFrame> final_stack;
};

// Compares only the top frame, or its absence when the mirror is empty; callers pair it with a
// depth check to notice missing or extra frames below.
bool same_frame(const std::optional<CallFrame>& got, const std::vector<CallFrame>& mine) {
  if (mine.empty()) return !got.has_value();
  return got.has_value() && got->key_id == mine.back().key_id &&
         got->track_runtime_dependencies == mine.back().track_runtime_dependencies;
}

void hammer(GuardedStore& s, std::latch& start, unsigned index, int iterations,
            ThreadReport& report) {
  const std::uintptr_t thread_key = 0x1000 + index;
  // Frames carry the pushing thread's index in their high byte, so a foreign frame is obvious.
  const KeyId frame_tag = static_cast<KeyId>(index + 1) << 24;
  std::vector<CallFrame> mine;
  std::uint64_t pushed = 0;
  std::mt19937_64 rng(index * 7919u + 17u);

  auto violation = [&](const std::string& what) {
    if (report.violations++ == 0) report.first_violation = what;
  };

  start.arrive_and_wait();
  for (int it = 0; it < iterations; ++it) {
    if (rng() % 10 < 6) {
      if (!s.guard.try_acquire_exclusive()) {
        ++report.refused;
        std::this_thread::yield();
        continue;
      }
      if (s.exclusive_inside != 0) violation("two exclusive users at once");
      ++s.exclusive_inside;
      if (s.shared_inside.load(std::memory_order_relaxed) != 0) {
        violation("a reader inside during exclusive use");
      }
      if (s.guard.try_acquire_shared()) {
        violation("shared use granted during exclusive use");
        s.guard.release_shared();
      }
      if (s.guard.try_acquire_exclusive()) violation("exclusive use granted twice");

      StoreCore& core = s.core;
      switch (rng() % 6) {
        case 0: {
          const KeyId id = s.next_id++;
          std::vector<KeyId> declared;
          for (std::uint64_t n = rng() % 3; n > 0 && id > 0; --n) declared.push_back(rng() % id);
          core.register_key(id, declared.data(), declared.size());
          core.settle_after_compute(id, rng() % 8 != 0);
          break;
        }
        case 1:
          if (s.next_id > 1) core.record_runtime_dependency(rng() % s.next_id, rng() % s.next_id);
          break;
        case 2:
          if (s.next_id > 0) {
            const KeyId id = rng() % s.next_id;
            if (rng() % 16 == 0) {
              core.invalidate_all_valid();
            } else {
              core.invalidate_from(id);
              core.revalidate(id);
            }
          }
          break;
        case 3:
        case 4:
          if (mine.size() < 6) {
            CallFrame f{static_cast<KeyId>(frame_tag | (++pushed & 0xFFFFFF)), rng() % 2 == 0};
            core.push_call(thread_key, f);
            mine.push_back(f);
            break;
          }
          [[fallthrough]];
        default:
          core.pop_call(thread_key);
          if (!mine.empty()) mine.pop_back();
          break;
      }
      if (!same_frame(core.current_call(thread_key), mine)) {
        violation("own stack differs after a change");
      }
      if (call_depth(core, thread_key) != mine.size()) violation("own depth differs");

      --s.exclusive_inside;
      ++report.exclusive_uses;
      s.guard.release_exclusive();
    } else {
      if (!s.guard.try_acquire_shared()) {
        ++report.refused;
        std::this_thread::yield();
        continue;
      }
      s.shared_inside.fetch_add(1, std::memory_order_relaxed);
      if (s.exclusive_inside != 0) violation("read during exclusive use");
      if (s.guard.try_acquire_exclusive()) {
        violation("exclusive use granted to a reader");
        s.guard.release_exclusive();
      }
      const StoreCore& core = s.core;
      std::optional<CallFrame> cur = core.current_call(thread_key);
      if (!same_frame(cur, mine)) violation("own stack differs when read");
      if (cur && (cur->key_id & ~KeyId{0xFFFFFF}) != frame_tag) {
        violation("another thread's frame on this thread's stack");
      }
      if (call_depth(core, thread_key) != mine.size()) violation("own depth differs when read");
      if (s.next_id > 0) {
        const KeyId id = rng() % s.next_id;
        if (!core.has_state(id)) violation("a registered key lost its state");
        (void)core.state_of(id);
        (void)core.dependents_of(id).size();
      }
      s.shared_inside.fetch_sub(1, std::memory_order_relaxed);
      // Sometimes the read finds something to change, as a cached call does, and turns its hold
      // exclusive when it is the only reader.
      if (rng() % 4 == 0 && s.guard.try_upgrade()) {
        if (s.exclusive_inside != 0) violation("an upgrade during exclusive use");
        ++s.exclusive_inside;
        if (s.shared_inside.load(std::memory_order_relaxed) != 0) violation("a reader inside after an upgrade");
        const KeyId id = s.next_id++;
        s.core.register_key(id, nullptr, 0);
        --s.exclusive_inside;
        ++report.exclusive_uses;
        s.guard.release_exclusive();
        continue;
      }
      ++report.shared_uses;
      s.guard.release_shared();
    }
  }
  report.final_stack = mine;
}

TEST(UseGuardStress, ThreadsSharingOneStoreNeverOverlapExclusiveUse) {
  // hardware_concurrency may return 0 when unknown, which becomes 4 here; 6 stays 6 and 64 becomes
  // 8.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 4u, 8u);
  constexpr int kIterations = 100000;
  GuardedStore s;
  // Sized before any thread starts and never resized, so the references handed to the threads stay
  // valid.
  std::vector<ThreadReport> reports(threads);
  std::latch start(threads);
  {
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) {
      pool.emplace_back(hammer, std::ref(s), std::ref(start), i, kIterations,
                        std::ref(reports[i]));
    }
    // Joining makes each thread's writes visible here, so the reports and the store can be read
    // below without the guard.
    for (std::thread& t : pool) t.join();
  }

  EXPECT_EQ(word(s.guard), 0);
  EXPECT_EQ(s.exclusive_inside, 0);
  long exclusive_uses = 0;
  long shared_uses = 0;
  long refused = 0;
  for (unsigned i = 0; i < threads; ++i) {
    const ThreadReport& r = reports[i];
    EXPECT_EQ(r.violations, 0) << "thread " << i << ": " << r.first_violation;
    exclusive_uses += r.exclusive_uses;
    shared_uses += r.shared_uses;
    refused += r.refused;
    // What each thread left on its stack is still there, and only that.
    const std::uintptr_t thread_key = 0x1000 + i;
    EXPECT_EQ(call_depth(s.core, thread_key), r.final_stack.size()) << "thread " << i;
    EXPECT_TRUE(same_frame(s.core.current_call(thread_key), r.final_stack)) << "thread " << i;
  }
  // Each iteration adds to exactly one of the three counts, so 4 threads must total 400000.
  EXPECT_EQ(exclusive_uses + shared_uses + refused, static_cast<long>(threads) * kIterations);
  EXPECT_GT(exclusive_uses, 0);
  EXPECT_GT(shared_uses, 0);
  // Every registered key still has its state; nothing else ever created one.
  EXPECT_EQ(s.core.state_count(), s.next_id);
  RecordProperty("refused_requests", std::to_string(refused));
}

}  // namespace
