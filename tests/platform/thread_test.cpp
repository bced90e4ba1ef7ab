/*
 * Checks the thread layer. aThread_Create runs an entry on another thread with its argument and
 * gives no thread for a null entry. aThread_Destroy joins the thread, clears the reference and
 * returns 0; it returns EINVAL for a null or already-cleared reference and EDEADLK when a thread
 * destroys itself. The tests share atomics with their entries and wait with bounded WaitUntil
 * polls, so a failure ends instead of hanging. They also check that yielding is quick and that
 * aThread_IdleCore turns false once every core is busy.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>
#include <algorithm>

#include "platform/aThread.h"
#include "support/WaitUntil.h"

namespace {

using std::chrono::seconds;
using tstest::WaitUntil;

// Both threads touch value and release, so those are atomic; ranOn is written by the entry and
// read only after the join.
struct Work {
  std::atomic<int> value{0};
  std::atomic<bool> release{false};
  std::thread::id ranOn;
};

void* addSeven(void* arg) {
  auto* w = static_cast<Work*>(arg);
  w->ranOn = std::this_thread::get_id();
  w->value += 7;
  return reinterpret_cast<void*>(0x1234);
}

void* waitForRelease(void* arg) {
  auto* w = static_cast<Work*>(arg);
  // Bounded so that a test that fails before releasing still ends.
  if (WaitUntil([w] { return w->release.load(); }, seconds(20))) w->value = 1;
  return nullptr;
}

}  // namespace

TEST(Thread, RunsTheEntryWithItsArgumentAndJoins) {
  Work w;
  aThreadRef t = aThread_Create(addSeven, &w);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(aThread_Destroy(&t), 0);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(w.value.load(), 7);
  EXPECT_NE(w.ranOn, std::this_thread::get_id());
}

TEST(Thread, DestroyWaitsForTheEntryToReturn) {
  Work w;
  aThreadRef t = aThread_Create(waitForRelease, &w);
  ASSERT_NE(t, nullptr);
  auto joined = std::async(std::launch::async, [&t] { return aThread_Destroy(&t); });
  // No result after 50 ms shows Destroy is still blocked on the entry, which waits for release.
  EXPECT_EQ(joined.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(w.value.load(), 0);
  w.release = true;
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(joined.get(), 0);
  EXPECT_EQ(w.value.load(), 1);
  EXPECT_EQ(t, nullptr);
}

TEST(Thread, DestroyAfterTheEntryReturnedAndRefusals) {
  Work w;
  aThreadRef t = aThread_Create(addSeven, &w);
  ASSERT_NE(t, nullptr);
  // Waiting for the entry's result first means Destroy joins a thread that has already returned.
  ASSERT_TRUE(WaitUntil([&w] { return w.value.load() != 0; }, seconds(10)));
  EXPECT_EQ(aThread_Destroy(&t), 0);
  EXPECT_EQ(t, nullptr);
  // The successful Destroy set t to null, so a second call on it is refused.
  EXPECT_EQ(aThread_Destroy(&t), EINVAL);
  EXPECT_EQ(aThread_Destroy(nullptr), EINVAL);
  EXPECT_EQ(aThread_Create(nullptr, &w), nullptr);
}

namespace {
struct SelfJoin {
  aThreadRef self = nullptr;
  std::atomic<bool> go{false};
  std::atomic<int> result{-1};
};
void* destroySelf(void* arg) {
  auto* s = static_cast<SelfJoin*>(arg);
  // The entry waits for go because s->self is only filled in after aThread_Create returns.
  if (WaitUntil([s] { return s->go.load(); }, seconds(20))) s->result = aThread_Destroy(&s->self);
  return nullptr;
}
}  // namespace

TEST(Thread, DestroyFromItselfReportsDeadlockInsteadOfHanging) {
  SelfJoin s;
  aThreadRef t = aThread_Create(destroySelf, &s);
  ASSERT_NE(t, nullptr);
  s.self = t;
  s.go = true;
  EXPECT_TRUE(WaitUntil([&s] { return s.result.load() != -1; }, seconds(5)));
  EXPECT_EQ(s.result.load(), EDEADLK);
}

TEST(Thread, YieldReturnsPromptly) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(aThread_Yield(), aErrNone);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

namespace {
std::atomic<int> entryRuns{0};
void* addArgument(void* arg) {
  entryRuns += *static_cast<int*>(arg);
  return nullptr;
}
void* addTenTimesArgument(void* arg) {
  entryRuns += *static_cast<int*>(arg) * 10;
  return arg;
}
}  // namespace

TEST(Thread, EntriesInTurnEachRunWithTheirArgument) {
  int three = 3;
  // entryRuns is global, so it is reset. The first entry adds 3 and the second adds 3 * 10, giving
  // 33.
  entryRuns = 0;
  aThreadRef a = aThread_Create(addArgument, &three);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(aThread_Destroy(&a), 0);
  EXPECT_EQ(entryRuns.load(), 3);
  aThreadRef b = aThread_Create(addTenTimesArgument, &three);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(aThread_Destroy(&b), 0);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(entryRuns.load(), 33);
  EXPECT_EQ(aThread_Create(nullptr, &three), nullptr);
}

// With more threads busy than there are cores, no core is the caller's: the
// answer turns false within a few looks (it is looked up every 20 ms), and
// stays false while they run.
TEST(Thread, NoIdleCoreWhileEveryCoreIsBusy) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  // The loop bound includes cores, so it starts cores + 1 spinning threads, one more than there
  // are cores.
  for (unsigned i = 0; i <= cores; ++i)
    busy.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  // This polls every 25 ms for up to 5 s.
  const bool turnedBusy = WaitUntil([] { return !aThread_IdleCore(); }, seconds(5), std::chrono::milliseconds(25));
  int idleLooks = 0;
  // Five further looks, 25 ms apart, must each find no idle core.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    idleLooks += aThread_IdleCore() ? 1 : 0;
  }
  // Results are kept in locals and checked only after the spinners are stopped and joined.
  stop = true;
  for (std::thread& t : busy) t.join();
  EXPECT_TRUE(turnedBusy);
  EXPECT_EQ(idleLooks, 0);
}
