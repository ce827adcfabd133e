#include <gtest/gtest.h>

#include "main/dispatcher.hpp"

namespace quorix {
namespace {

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
  call.reply = std::make_shared<Reply>([&answer](bool ok, const Json& value) {
    answer.answered = true;
    answer.ok = ok;
    answer.value = value;
  });
  return call;
}

TEST(Dispatcher, MatchesNamesExactly) {
  for (const char* name : {"Greet", "greet ", " greet", "gree", "greetx", "", "GREET", "unknown_command"}) {
    Answer answer;
    EXPECT_FALSE(command_dispatch(make_call(name, {{"name", "x"}}, answer))) << "'" << name << "'";
    EXPECT_FALSE(answer.answered);
  }
}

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
      {{{"name", 5}}, false, "invalid args `name` for command `greet`: [json.exception.type_error.302] type must be string, but is number"},
      {{{"name", nullptr}}, false, "invalid args `name` for command `greet`: [json.exception.type_error.302] type must be string, but is null"},
  };
  for (const auto& c : cases) {
    Answer answer;
    ASSERT_TRUE(command_dispatch(make_call("greet", c.args, answer)));
    ASSERT_TRUE(answer.answered) << c.args.dump();
    EXPECT_EQ(answer.ok, c.ok) << c.args.dump();
    EXPECT_EQ(answer.value, Json(c.text)) << c.args.dump();
  }
}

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

TEST(Reply, AnswersOnlyOnce) {
  int calls = 0;
  Reply reply([&](bool, const Json&) { ++calls; });
  reply.resolve(1);
  reply.reject("late");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(reply.answered());
}

}  // namespace
}  // namespace quorix
