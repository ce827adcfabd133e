// The loop queue over GLib's default context: first in, first out, whatever thread posts; an answer
// goes at once only when nothing is ahead of it.
#include "shell/main_loop.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quorix::shell {
namespace {

// SetUp acquires GLib's default context so this thread dispatches the queue's sources. The
// after-batch hook pushes "|", so the expected vectors show where each batch ends.
class LoopQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
    queue.set_after_batch([this] { ran.push_back("|"); });
  }
  // TearDown closes the queue, then drains pending sources without blocking, so no job touches ran
  // after the fixture is gone, and only then releases the context.
  void TearDown() override {
    queue.close();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_context_release(g_main_context_default());
  }
  // Runs the loop until `count` entries are recorded, or a generous bound passes.
  void run_until(std::size_t count) {
    // The deadline stops a broken queue from hanging the test; the loop polls without blocking.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ran.size() < count && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  }
  std::function<void()> record(std::string name) {
    return [this, name] { ran.push_back(name); };
  }

  LoopQueue queue;
  std::vector<std::string> ran;
};

// With nothing queued, run_or_post runs the job inline, so ran is filled before the loop is ever
// iterated.
TEST_F(LoopQueueTest, AnAnswerWithNothingAheadRunsAtOnceAsItsOwnBatch) {
  ASSERT_TRUE(queue.run_or_post(record("answer")));
  EXPECT_EQ(ran, (std::vector<std::string>{"answer", "|"}));
}

TEST_F(LoopQueueTest, AnAnswerQueuesBehindAnEventPostedBeforeIt) {
  ASSERT_TRUE(queue.post(record("event")));
  ASSERT_TRUE(queue.run_or_post(record("answer")));
  EXPECT_TRUE(ran.empty());
  run_until(3);
  EXPECT_EQ(ran, (std::vector<std::string>{"event", "answer", "|"}));
}

// The answer is given while a batch runs, so it is queued after "second". It runs only after that
// batch's "|" and forms a batch of its own.
TEST_F(LoopQueueTest, AnAnswerGivenDuringABatchWaitsForTheBatch) {
  ASSERT_TRUE(queue.post([this] {
    ran.push_back("first");
    queue.run_or_post(record("answer"));
  }));
  ASSERT_TRUE(queue.post(record("second")));
  run_until(5);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "|", "answer", "|"}));
}

// Jobs posted from another thread run only when this thread iterates the context; ran_on shows the
// answer ran on the loop thread.
TEST_F(LoopQueueTest, AnotherThreadsJobsRunOnTheLoopInTheirOrder) {
  std::thread::id ran_on;
  std::thread other([&] {
    queue.post(record("event"));
    queue.run_or_post([&] {
      ran_on = std::this_thread::get_id();
      ran.push_back("answer");
    });
  });
  other.join();
  EXPECT_TRUE(ran.empty());
  run_until(3);
  EXPECT_EQ(ran, (std::vector<std::string>{"event", "answer", "|"}));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// After close, both post and run_or_post return false and never run their job.
TEST_F(LoopQueueTest, AClosedQueueRefusesBoth) {
  queue.close();
  EXPECT_FALSE(queue.post(record("event")));
  EXPECT_FALSE(queue.run_or_post(record("answer")));
  EXPECT_TRUE(ran.empty());
}

}  // namespace
}  // namespace quorix::shell
