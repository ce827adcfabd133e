#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/subscriptions.hpp"

namespace quorix::shell {
namespace {

// What each window evaluates when the shell delivers a run of events the way it does: to every window
// whose page listens to the event.
std::vector<std::string> delivered(const Subscriptions& table, const std::string& window,
                                   const std::vector<std::string>& events) {
  std::vector<std::string> seen;
  for (const auto& e : events)
    if (table.listens(window, e)) seen.push_back(e);
  return seen;
}

TEST(Subscriptions, AWindowWithoutAListenerReceivesNothingWhileOneWithAListenerReceivesEveryEventInOrder) {
  Subscriptions table;
  table.listen("main", "audio_pcm_base64");
  table.listen("main", "audio_waveform");
  table.listen("subtitle", "subtitle_message");
  const std::vector<std::string> run = {"audio_pcm_base64", "audio_waveform", "audio_pcm_base64", "audio_pcm_base64",
                                        "audio_waveform"};
  EXPECT_EQ(delivered(table, "main", run), run);
  EXPECT_TRUE(delivered(table, "subtitle", run).empty());
  EXPECT_TRUE(delivered(table, "unknown", run).empty());
  EXPECT_TRUE(table.listens("subtitle", "subtitle_message"));
}

TEST(Subscriptions, CountsOneListenPerHandler) {
  Subscriptions table;
  table.listen("main", "e");
  table.listen("main", "e");
  table.unlisten("main", "e");
  EXPECT_TRUE(table.listens("main", "e")) << "one handler is left";
  table.unlisten("main", "e");
  EXPECT_FALSE(table.listens("main", "e"));
  // Stray unlistens neither underflow nor cancel a later listen.
  table.unlisten("main", "e");
  table.unlisten("other", "e");
  table.listen("main", "e");
  EXPECT_TRUE(table.listens("main", "e"));
  // Names are exact and per window.
  EXPECT_FALSE(table.listens("main", "E"));
  EXPECT_FALSE(table.listens("subtitle", "e"));
}

TEST(Subscriptions, ANewDocumentStartsWithoutListeners) {
  Subscriptions table;
  table.listen("main", "a");
  table.listen("main", "b");
  table.listen("subtitle", "a");
  table.forget("main");
  EXPECT_FALSE(table.listens("main", "a"));
  EXPECT_FALSE(table.listens("main", "b"));
  EXPECT_TRUE(table.listens("subtitle", "a"));
  table.listen("main", "b");
  EXPECT_TRUE(table.listens("main", "b"));
  EXPECT_FALSE(table.listens("main", "a"));
}

}  // namespace
}  // namespace quorix::shell
