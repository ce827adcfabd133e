// A poster standing in for the queue's worker: only where allowed and idle, and still one job at a time.
#include "platform/linux/pulse/serial_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace {

constexpr auto kEventLimit = std::chrono::seconds(10);

// Returns once every job posted before has run.
void drain(SerialQueue& queue) {
  std::promise<void> done;
  auto ran = done.get_future();
  queue.post([&done] { done.set_value(); });
  ASSERT_EQ(ran.wait_for(kEventLimit), std::future_status::ready);
}

TEST(SerialQueue, PosterRunsAJobItselfOnlyWhereAllowedAndIdle) {
  SerialQueue workerOnly("test.worker");
  bool ran = false;
  EXPECT_FALSE(workerOnly.runIfIdle([&] { ran = true; }));
  EXPECT_FALSE(ran);

  SerialQueue queue("test.poster", QueueRunner::PosterWhenIdle);
  std::thread::id runner;
  EXPECT_TRUE(queue.runIfIdle([&] { runner = std::this_thread::get_id(); }));
  EXPECT_EQ(runner, std::this_thread::get_id());

  // Busy on its worker: the poster must post instead.
  std::promise<void> entered, release;
  queue.post([&] {
    entered.set_value();
    release.get_future().wait();
  });
  ASSERT_EQ(entered.get_future().wait_for(kEventLimit), std::future_status::ready);
  ran = false;
  EXPECT_FALSE(queue.runIfIdle([&] { ran = true; }));
  release.set_value();
  drain(queue);
  EXPECT_FALSE(ran);
  // Idle again once the worker has let go of its last job (just after it ran): the poster may stand in.
  const auto until = std::chrono::steady_clock::now() + kEventLimit;
  bool stoodIn = false;
  while (!stoodIn && std::chrono::steady_clock::now() < until) {
    stoodIn = queue.runIfIdle([&] { ran = true; });
    if (!stoodIn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(stoodIn);
  EXPECT_TRUE(ran);
}

TEST(SerialQueue, JobsPostedWhileAPosterRunsOneWaitForItInOrder) {
  SerialQueue queue("test.poster", QueueRunner::PosterWhenIdle);
  std::mutex mutex;
  std::vector<std::string> order;
  const auto note = [&](const char* what) {
    std::lock_guard lock(mutex);
    order.emplace_back(what);
  };
  std::promise<void> postedRan;
  auto postedDone = postedRan.get_future();
  ASSERT_TRUE(queue.runIfIdle([&] {
    queue.post([&] {
      note("posted");
      postedRan.set_value();
    });
    // Nor may a second stand-in start while this one runs.
    EXPECT_FALSE(queue.runIfIdle([&] { note("nested"); }));
    // The worker is free, yet the posted job must not start before this one ends.
    EXPECT_EQ(postedDone.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    note("stand-in");
  }));
  ASSERT_EQ(postedDone.wait_for(kEventLimit), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"stand-in", "posted"}));
}

// A job posted to an idle queue waits until the worker wakes, and one posted by a stand-in until the
// stand-in leaves: a poster that stood in during either wait would put its job ahead of it. The
// windows are short, so each is opened many times.
TEST(SerialQueue, AStandInNeverOvertakesAPostedJobThatStillWaits) {
  SerialQueue queue("test.order", QueueRunner::PosterWhenIdle);
  std::mutex mutex;
  std::vector<int> order;
  const auto note = [&](int n) {
    std::lock_guard lock(mutex);
    order.push_back(n);
  };
  // Stands in when it may, else posts: either way, after everything posted before.
  const auto lineUp = [&](int n) {
    if (!queue.runIfIdle([&] { note(n); })) queue.post([&note, n] { note(n); });
  };
  constexpr int kRounds = 500;
  std::vector<int> expected;
  for (int round = 0; round < kRounds; ++round) {
    const int n = round * 5;
    queue.post([&note, n] { note(n); });
    lineUp(n + 1);
    const bool stoodIn = queue.runIfIdle([&] {
      note(n + 2);
      queue.post([&note, n] { note(n + 3); });
    });
    if (!stoodIn) {
      queue.post([&note, n] { note(n + 2); });
      queue.post([&note, n] { note(n + 3); });
    }
    lineUp(n + 4);
    for (int k = 0; k < 5; ++k) expected.push_back(n + k);
  }
  drain(queue);
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), expected.size());
  const auto first = std::mismatch(order.begin(), order.end(), expected.begin());
  EXPECT_EQ(first.first, order.end()) << "job " << *first.second << " was overtaken by job " << *first.first;
}

}  // namespace
}  // namespace quorix
