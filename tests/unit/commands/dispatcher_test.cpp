/*
 * Tests command_dispatch. Names must match exactly, and greet and paste_text_to_focused_input
 * answer with fixed texts or argument errors. Task commands answer from another thread after
 * dispatch returns, while main-thread commands answer before it returns. A Reply answers only once
 * and keeps member order when it produces text, and command_table lists each command with where it
 * runs. Each call carries a Reply whose callback records the outcome.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "main/dispatcher.hpp"

namespace quorix {
namespace {

// Filled by the reply callback; answered stays false when no reply came.
struct Answer {
  bool answered = false;
  bool ok = false;
  Json value;
};

CommandCall make_call(const std::string& name, Json args, Answer& answer) {
  CommandCall call;
  call.name = name;
  call.args = std::move(args);
  call.window = "main";
  // Captures answer by reference, so answer must outlive the reply. The tests that use it check
  // the answer right after dispatch returns.
  call.reply = std::make_shared<Reply>([&answer](bool ok, const Json& value) {
    answer.answered = true;
    answer.ok = ok;
    answer.value = value;
  });
  return call;
}

TEST(Dispatcher, MatchesNamesExactly) {
  // Case changes, surrounding spaces, prefixes and extensions all miss. An unknown name makes
  // dispatch return false and is never answered.
  for (const char* name : {"Greet", "greet ", " greet", "gree", "greetx", "", "GREET", "unknown_command"}) {
    Answer answer;
    EXPECT_FALSE(command_dispatch(make_call(name, {{"name", "x"}}, answer))) << "'" << name << "'";
    EXPECT_FALSE(answer.answered);
  }
}

// Extra keys are ignored and an empty name is accepted. A missing or non-string name is rejected
// with the argument name, the command name and the underlying error text.
TEST(Dispatcher, GreetAndItsArgumentErrors) {
  const struct {
    Json args;
    bool ok;
    std::string text;
  } cases[] = {
      {{{"name", "Ada"}}, true, "Hello, Ada! You've just invoked a command!"},
      {{{"name", ""}}, true, "Hello, ! You've just invoked a command!"},
      {{{"name", "Ada"}, {"extra", 5}}, true, "Hello, Ada! You've just invoked a command!"},
      {Json::object(), false, "invalid args `name` for command `greet`: command greet missing required key name"},
      {{{"name", 5}},
       false,
       "invalid args `name` for command `greet`: [json.exception.type_error.302] type must be string, but is number"},
      {{{"name", nullptr}},
       false,
       "invalid args `name` for command `greet`: [json.exception.type_error.302] type must be string, but is null"},
  };
  for (const auto& c : cases) {
    Answer answer;
    ASSERT_TRUE(command_dispatch(make_call("greet", c.args, answer)));
    ASSERT_TRUE(answer.answered) << c.args.dump();
    EXPECT_EQ(answer.ok, c.ok) << c.args.dump();
    EXPECT_EQ(answer.value, Json(c.text)) << c.args.dump();
  }
}

// Even valid text is rejected. A missing key fails while the argument is read, so that error
// differs from the fixed rejection.
TEST(Dispatcher, PasteAlwaysRejectsAfterReadingItsArgument) {
  const struct {
    Json args;
    std::string text;
  } cases[] = {
      {{{"text", "hello"}}, "MACOS_TEXT_INJECTOR_NOT_IMPLEMENTED"},
      {{{"text", ""}}, "MACOS_TEXT_INJECTOR_NOT_IMPLEMENTED"},
      {Json::object(),
       "invalid args `text` for command `paste_text_to_focused_input`: command paste_text_to_focused_input missing "
       "required key text"},
  };
  for (const auto& c : cases) {
    Answer answer;
    ASSERT_TRUE(command_dispatch(make_call("paste_text_to_focused_input", c.args, answer)));
    ASSERT_TRUE(answer.answered);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json(c.text));
  }
}

// Where and when each answer came: the answering thread, and whether the dispatcher had returned.
struct ThreadedAnswer {
  std::thread::id thread;
  bool after_dispatch = false;
  bool ok = false;
  Json value;
};

TEST(Dispatcher, TasksAnswerFromAWorkerAndMainThreadCommandsBeforeReturning) {
  const struct {
    const char* name;
    Json args;
    bool task;
    bool ok;
    Json value;
  } cases[] = {
      {"is_button_listening", Json::object(), true, true, false},
      {"connect_device", Json::object(), true, false,
       "invalid args `device_id` for command `connect_device`: command connect_device missing required key device_id"},
      {"proxy_request", Json::object(), true, false,
       "invalid args `request` for command `proxy_request`: command proxy_request missing required key request"},
      {"stop_button_listener", Json::object(), true, true, nullptr},
      {"greet", {{"name", "Ada"}}, false, true, "Hello, Ada! You've just invoked a command!"},
      {"get_capture_status", Json::object(), false, true, {{"mic_capturing", false}, {"system_capturing", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag and the promise are shared with the callback, which a worker may run while this
    // iteration waits on the future.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto promise = std::make_shared<std::promise<ThreadedAnswer>>();
    auto future = promise->get_future();
    CommandCall call;
    call.name = c.name;
    call.args = c.args;
    call.window = "main";
    call.reply = std::make_shared<Reply>([promise, returned, caller = std::this_thread::get_id()](bool ok,
                                                                                                  const Json& value) {
      // A worker's answer waits (bounded) for the dispatcher to return: a dispatcher that waited
      // for its task would never see that happen.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // On the calling thread the loop is skipped, so after_dispatch shows whether dispatch had
      // already returned. On a worker the loop waits until it has, and it reaches the deadline
      // with returned still false only if dispatch was blocked on the task.
      while (std::this_thread::get_id() != caller && !returned->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      promise->set_value({std::this_thread::get_id(), returned->load(), ok, value});
    });
    ASSERT_TRUE(command_dispatch(std::move(call)));
    returned->store(true);
    // Twenty seconds is longer than the callback's ten-second deadline, so a blocked dispatcher
    // still produces an answer to report on.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const ThreadedAnswer answer = future.get();
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.value);
    if (c.task) {
      EXPECT_NE(answer.thread, std::this_thread::get_id()) << "a task answers from a worker thread";
      EXPECT_TRUE(answer.after_dispatch) << "the dispatcher does not wait for its task";
    } else {
      EXPECT_EQ(answer.thread, std::this_thread::get_id());
      EXPECT_FALSE(answer.after_dispatch) << "a main-thread command answers before the dispatcher returns";
    }
  }
}

// A reject after a resolve is dropped: the callback runs once and the reply counts as answered.
TEST(Reply, AnswersOnlyOnce) {
  int calls = 0;
  Reply reply([&](bool, const Json&) { ++calls; });
  reply.resolve(1);
  reply.reject("late");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(reply.answered());
}

TEST(Reply, OrderedRecordsKeepTheirMemberOrderOnTheBridge) {
  std::string text;
  // The AsText form receives the serialized JSON, which keeps insertion order: status, then
  // headers, then body.
  Reply reply(Reply::AsText{}, [&](bool ok, const std::string& json) { text = (ok ? "ok " : "err ") + json; });
  OrderedJson record = OrderedJson::object();
  record["status"] = 200;
  record["headers"] = OrderedJson::object();
  record["body"] = nullptr;
  reply.resolve(record);
  EXPECT_EQ(text, R"(ok {"status":200,"headers":{},"body":null})");

  Json parsed;
  // The value form gets the same record as Json, which is compared by content rather than by
  // member order.
  Reply values([&](bool, const Json& value) { parsed = value; });
  values.resolve(record);
  EXPECT_EQ(parsed, (Json{{"status", 200}, {"headers", Json::object()}, {"body", nullptr}}));
}

// Fixes both the order of command_table and where each command runs. Adding, removing or moving a
// command to another thread makes this test fail.
TEST(Dispatcher, HoldsTheThirteenCommandsWhereTheyRun) {
  const std::vector<std::pair<std::string, Runs>> expected = {
      {"greet", Runs::MainThread},
      {"paste_text_to_focused_input", Runs::MainThread},
      {"proxy_request", Runs::Task},
      {"start_audio_capture", Runs::MainThread},
      {"stop_audio_capture", Runs::MainThread},
      {"get_capture_status", Runs::MainThread},
      {"get_audio_devices", Runs::MainThread},
      {"scan_devices", Runs::Task},
      {"connect_device", Runs::Task},
      {"disconnect_device", Runs::Task},
      {"start_button_listener", Runs::Task},
      {"stop_button_listener", Runs::Task},
      {"is_button_listening", Runs::Task},
  };
  std::vector<std::pair<std::string, Runs>> actual;
  for (const auto& spec : command_table()) actual.emplace_back(std::string(spec.name), spec.runs);
  EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace quorix
