#include <gtest/gtest.h>

#include "shell/bridge_protocol.hpp"
#include "shell/bridge_script.hpp"

namespace quorix::shell {
namespace {

TEST(BridgeProtocol, RefusesMalformedMessagesNamingTheCallWhenItCan) {
  const struct {
    const char* text;
    std::optional<long long> id;
    const char* error;
  } cases[] = {
      {"not json", std::nullopt, "bridge message is not JSON"},
      {"[1,2]", std::nullopt, "bridge message is not a JSON object"},
      {R"({"cmd":"greet"})", std::nullopt, "bridge message has no integer id"},
      {R"({"id":"7","cmd":"greet"})", std::nullopt, "bridge message has no integer id"},
      {R"({"id":7})", 7, "bridge message names no command"},
      {R"({"id":7,"cmd":5})", 7, "bridge message names no command"},
      {R"({"id":7,"cmd":"greet","args":[1]})", 7, "arguments of command greet must be a JSON object"},
      {R"({"id":7,"cmd":"greet","args":"x"})", 7, "arguments of command greet must be a JSON object"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_bridge_message(c.text);
    const auto* error = std::get_if<BridgeError>(&parsed);
    ASSERT_NE(error, nullptr) << c.text;
    EXPECT_EQ(error->id, c.id) << c.text;
    EXPECT_EQ(error->text, c.error) << c.text;
  }
}

TEST(BridgeProtocol, ReadsCallsAndBuiltinNames) {
  const auto parsed = parse_bridge_message(R"({"id":3,"cmd":"greet","args":{"name":"a"},"extra":1})");
  const auto* message = std::get_if<BridgeMessage>(&parsed);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->id, 3);
  EXPECT_EQ(message->cmd, "greet");
  EXPECT_EQ(message->args, (nlohmann::json{{"name", "a"}}));
  const auto no_args = parse_bridge_message(R"({"id":4,"cmd":"get_capture_status","args":null})");
  EXPECT_EQ(std::get<BridgeMessage>(no_args).args, nlohmann::json::object());

  EXPECT_FALSE(builtin_name("greet"));
  const auto b = builtin_name("window.set_position");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->group, "window");
  EXPECT_EQ(b->operation, "set_position");
}

TEST(BridgeProtocol, EventNames) {
  for (const char* ok : {"audio_pcm_base64", "bluetooth://connection-lost", "window://focus-changed", "A-1"}) {
    EXPECT_TRUE(valid_event_name(ok)) << ok;
  }
  for (const char* bad : {"", "has space", "quote'", "semi;colon", "emoji\xF0\x9F\x98\x80"}) {
    EXPECT_FALSE(valid_event_name(bad)) << bad;
  }
}

TEST(BridgeScript, AnswersAndEventsAreJsonLiterals) {
  EXPECT_EQ(answer_script(12, false, "\"nope\""),
            "window.__QUORIX_IPC__ && window.__QUORIX_IPC__.__answer(12,false,\"nope\");");
  // A hostile event name cannot break out of its string literal.
  EXPECT_EQ(event_script("a\");alert(1);(\"", "null"),
            "window.__QUORIX_IPC__ && window.__QUORIX_IPC__.__event(\"a\\\");alert(1);(\\\"\",null);");
  EXPECT_NE(ipc_script("sub\"title").find(R"(label: "sub\"title")"), std::string::npos);
}

}  // namespace
}  // namespace quorix::shell
