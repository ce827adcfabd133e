/*
 * Drives proxy_request through command_dispatch against local TestServer instances. Answers builds
 * each call with a tag and collects the replies, which arrive on pool threads, under a mutex,
 * waking waiters through a condition variable. The tests check that bad arguments are rejected
 * before any connection is made, that a response resolves as a five-member record while an
 * unsupported method is rejected with text, and that calls to a hung server don't delay a call to
 * another server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "main/dispatcher.hpp"
#include "proxy_environment.hpp"
#include "test_server.hpp"

namespace quorix {
namespace {

using testing::reply;
using testing::SeenRequest;
using testing::TestServer;

// Answers of calls made from the test; calls answer on pool threads.
class Answers {
 public:
  struct Answer {
    bool ok;
    Json value;
  };

  CommandCall call(Json args, int tag) {
    CommandCall call;
    call.name = "proxy_request";
    call.args = std::move(args);
    call.window = "main";
    // The callback captures this, so an Answers object must outlive every reply to its calls.
    call.reply = std::make_shared<Reply>([this, tag](bool ok, const Json& value) {
      std::lock_guard lock(mutex_);
      answers_.emplace_back(tag, Answer{ok, value});
      cv_.notify_all();
    });
    return call;
  }

  // Waits (bounded) for the answer of call `tag`.
  std::optional<Answer> wait_for(int tag, int seconds = 10) {
    // Rescans all answers on each wakeup. It returns nullopt when no answer with this tag arrives
    // in time, and the last match if a tag repeats.
    std::unique_lock lock(mutex_);
    std::optional<Answer> found;
    cv_.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (const auto& [t, a] : answers_) {
        if (t == tag) found = a;
      }
      return found.has_value();
    });
    return found;
  }

  // True once at least count answers of any tag have arrived, false on timeout.
  bool wait_count(std::size_t count, int seconds = 10) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return answers_.size() >= count; });
  }

  // Returns a copy taken under the lock.
  std::vector<std::pair<int, Answer>> all() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<int, Answer>> answers_;
};

TEST(ProxyCommand, ArgumentErrorsRejectWithoutSending) {
  TestServer server([](const SeenRequest&) { return reply(200, {}, ""); });
  const std::string url = server.url("/");
  const std::string prefix = "invalid args `request` for command `proxy_request`: ";
  // Every case is malformed: a missing or null request, a request that isn't an object, a missing
  // or null url or method, a non-string url, a non-string header value, headers given as a string,
  // or a non-string or null query value.
  const Json cases[] = {
      Json::object(),
      {{"request", nullptr}},
      {{"request", "GET " + url}},
      {{"request", Json::array({url, "GET"})}},
      {{"request", {{"method", "GET"}}}},
      {{"request", {{"url", url}}}},
      {{"request", {{"url", url}, {"method", nullptr}}}},
      {{"request", {{"url", 5}, {"method", "GET"}}}},
      {{"request", {{"url", url}, {"method", "GET"}, {"headers", {{"X-Number", 5}}}}}},
      {{"request", {{"url", url}, {"method", "GET"}, {"headers", "X-A: 1"}}}},
      {{"request", {{"url", url}, {"method", "GET"}, {"query_params", {{"a", 1}}}}}},
      {{"request", {{"url", url}, {"method", "GET"}, {"query_params", {{"a", nullptr}}}}}},
  };
  Answers answers;
  int tag = 0;
  for (const Json& args : cases) {
    ASSERT_TRUE(command_dispatch(answers.call(args, tag)));
    // tag is incremented after the wait, so each call is answered before the next one is sent.
    const auto answer = answers.wait_for(tag++);
    ASSERT_TRUE(answer) << args.dump();
    EXPECT_FALSE(answer->ok) << args.dump();
    ASSERT_TRUE(answer->value.is_string()) << args.dump();
    EXPECT_TRUE(answer->value.get<std::string>().starts_with(prefix)) << answer->value;
    // The prefix must be followed by some detail.
    EXPECT_GT(answer->value.get<std::string>().size(), prefix.size());
  }
  // No case may open a connection to the server.
  EXPECT_EQ(server.accepted(), 0);
}

TEST(ProxyCommand, ResolvesWithTheResponseRecordAndRejectsWithText) {
  TestServer server([](const SeenRequest& r) {
    return reply(201, {{"Content-Type", "application/json"}, {"X-Seen", r.method}}, R"({"ok":true})");
  });
  Answers answers;
  // A lowercase method is accepted, null optional fields are accepted, and the extra key is
  // ignored.
  const Json ok_args = {{"request",
                         {{"url", server.url("/x")},
                          {"method", "post"},
                          {"headers", nullptr},
                          {"body", nullptr},
                          {"query_params", nullptr},
                          {"extra", 1}}}};
  ASSERT_TRUE(command_dispatch(answers.call(ok_args, 1)));
  ASSERT_TRUE(command_dispatch(answers.call({{"request", {{"url", server.url("/x")}, {"method", "head"}}}}, 2)));
  const auto ok = answers.wait_for(1);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok) << ok->value;
  EXPECT_EQ(ok->value["status"], 201);
  // Header names come back lowercase, and the server echoes the method in uppercase.
  EXPECT_EQ(ok->value["headers"]["x-seen"], "POST");
  // A JSON body is parsed into body, which leaves text null.
  EXPECT_EQ(ok->value["body"], Json({{"ok", true}}));
  EXPECT_EQ(ok->value["text"], nullptr);
  EXPECT_TRUE(ok->value.contains("error"));
  EXPECT_EQ(ok->value["error"], nullptr);
  // Exactly status, headers, body, text and error.
  EXPECT_EQ(ok->value.size(), 5u);
  const auto refused = answers.wait_for(2);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, "Unsupported method: head");
  // The HEAD call was refused before sending, so the server saw only the POST.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Calls to a server that accepts and never answers hold up nobody but themselves.
TEST(ProxyCommand, HungServerHoldsUpOnlyItsOwnCalls) {
  constexpr int kHung = 32;
  // Every request to this server is held without an answer until release_hung.
  TestServer hung([](const SeenRequest&) { return testing::CannedReply{"", true}; });
  TestServer working([](const SeenRequest&) { return reply(200, {{"Content-Type", "text/plain"}}, "here"); });
  Answers answers;
  for (int i = 0; i < kHung; ++i) {
    ASSERT_TRUE(command_dispatch(answers.call({{"request", {{"url", hung.url("/")}, {"method", "GET"}}}}, i)));
  }
  // All 32 requests must be accepted, and so in flight, before the working call is sent.
  ASSERT_TRUE(hung.wait_accepted(kHung, 20));
  ASSERT_TRUE(command_dispatch(answers.call({{"request", {{"url", working.url("/")}, {"method", "GET"}}}}, 100)));
  const auto answer = answers.wait_for(100);
  ASSERT_TRUE(answer) << "a working server's call waited behind the hung ones";
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value["text"], "here");
  // Only the working call has answered; the hung calls are still waiting.
  EXPECT_EQ(answers.all().size(), 1u);

  // Once the server lets go, every hung call ends with the client's failure.
  hung.release_hung();
  // 32 hung answers plus the working one.
  ASSERT_TRUE(answers.wait_count(kHung + 1, 20));
  for (const auto& [tag, a] : answers.all()) {
    if (tag == 100) continue;
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.value.get<std::string>().starts_with("Request failed: ")) << a.value;
  }
}

}  // namespace
}  // namespace quorix
