// A poster standing in for the queue's worker: only where allowed and idle, and still one job at a time.
#include "platform/linux/pulse/serial_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorix {
namespace {

constexpr auto kEventLimit = std::chrono::seconds(10);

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
  // Idle again once the worker is done.
  EXPECT_TRUE(queue.runIfIdle([&] { ran = true; }));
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

}  // namespace
}  // namespace quorix
