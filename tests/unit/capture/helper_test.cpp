// The helper's capture on the fake layer and the line format it writes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "buffers.hpp"
#include "capture/helper_capture.hpp"
#include "capture/platform/fake_output_capture.hpp"
#include "capture/sample_conversion.hpp"
#include "recorder.hpp"
#include "support/base64.hpp"
#include "support/json_text.hpp"

namespace quorix::capture {
namespace {

using testing::LineRecorder;

// Splits text at each line feed and drops the feeds. A last piece with no line feed after it still
// becomes a line, with a visible marker appended, so a comparison fails when output ends mid-line.
// For example, "a\nb" gives "a" and "b<no line feed>", and an empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The members are built in declaration order, so the fake layer and the recorder exist before the
// capture that is built from both of them.
struct HelperRun {
  FakeOutputCapture layer;
  LineRecorder lines;
  std::shared_ptr<SystemAudioCapture> capture = std::make_shared<SystemAudioCapture>(layer, lines.output());
};

TEST(HelperCapture, ReadyThenOnePcmLinePerBufferWithSamples) {
  HelperRun run;
  run.capture->start();
  // Draining the layer lets the queued steps of the start run, so the one stream exists before it
  // is looked at.
  run.layer.drain();
  ASSERT_EQ(run.layer.streams().size(), 1u);
  auto stream = run.layer.streams()[0];
  EXPECT_EQ(stream->sampleQueueLabel(), "quorix.system-audio");
  EXPECT_EQ(stream->configuration().sampleRate, 16000);
  // Two samples in one buffer. Right after delivery the ready line and this buffer's pcm line are
  // both already in the output.
  stream->deliver(testing::i16Buffer({1, -1}));
  // Written by the delivering thread itself while the sample queue is idle: no hand-off per buffer.
  EXPECT_EQ(splitLines(run.lines.out()).size(), 2u);
  // An empty buffer and a buffer typed as screen output are delivered too. The final count of
  // three lines shows that neither of them writes a line.
  stream->deliver(testing::i16Buffer({}));
  stream->deliver(testing::i16Buffer({3}), StreamOutputType::Screen);
  std::vector<std::int16_t> many(1600);
  // The value (i * 37) % 20000 lies in 0..19999. The unsigned subtraction wraps below 10000, and
  // the narrowing cast brings it back, so the samples run from -10000 to 9999.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int16_t>((i * 37) % 20000 - 10000);
  stream->deliver(testing::i16Buffer(many));
  // Lets the sample queue finish the last buffer before the output is read.
  stream->drainSampleQueue();

  const auto lines = splitLines(run.lines.out());
  // The three lines are the ready line, the two-sample buffer's line and the 1600-sample buffer's
  // line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"event":"ready"})");
  // The solidus of the Base64 text is written as it is; the line has no spaces.
  EXPECT_EQ(lines[1].rfind(R"({"event":"pcm","data":"AQD//w==","waveform":[)", 0), 0u) << lines[1];
  for (const std::string& line : {lines[1], lines[2]}) {
    EXPECT_EQ(line.find(' '), std::string::npos);
    const auto event = decodeHelperEvent(line);
    ASSERT_TRUE(event);
    ASSERT_TRUE(event->waveform && event->data);
    // Each buffer gets 64 levels, whether it holds two samples or 1600.
    EXPECT_EQ(event->waveform->size(), 64u);
    EXPECT_FALSE(event->error);
  }
  const auto big = decodeHelperEvent(lines[2]);
  // The data member holds the samples' bytes, two per sample.
  const auto bytes = base64_decode(*big->data);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), many.size() * 2);
  // The second sample sits at bytes 2 and 3, low byte first, taken from its unsigned 16-bit value.
  EXPECT_EQ((*bytes)[2], static_cast<std::uint8_t>(static_cast<std::uint16_t>(many[1]) & 0xFF));
  EXPECT_EQ((*bytes)[3], static_cast<std::uint8_t>(static_cast<std::uint16_t>(many[1]) >> 8));
  // Every level reads back as the very 32-bit float that was computed.
  EXPECT_EQ(*big->waveform, waveformSamples(many));
  // A successful run writes nothing to standard error and records no exit.
  EXPECT_TRUE(run.lines.err().empty());
  EXPECT_TRUE(run.lines.exits().empty());
}

TEST(HelperCapture, EveryFailureIsOneErrorLineThenExitOne) {
  struct Case {
    const char* name;
    std::function<void(FakeOutputCapture&)> arrange;
    std::string line;
  };
  // Each case arranges one failure on a fresh fake layer and names the single line it must
  // produce. In the localized case the quotes, the backslash and the tab are escaped, while the
  // two-byte UTF-8 character is written unescaped.
  const std::vector<Case> cases = {
      {"old system", [](auto& l) { l.audioCaptureSupported = false; },
       R"({"event":"error","error":"screencapturekit_audio_requires_macos_13"})"},
      {"no screen recording",
       [](auto& l) {
         l.preflightResult = false;
         l.requestResult = false;
       },
       R"({"event":"error","error":"screen_capture_permission_denied"})"},
      {"query failed with a localized text",
       [](auto& l) { l.contentError = "Der \"Dienst\" \\ antwortet nicht: \xC3\xA9\t"; },
       "{\"event\":\"error\",\"error\":\"shareable_content_failed:Der \\\"Dienst\\\" \\\\ antwortet nicht: "
       "\xC3\xA9\\t\"}"},
      {"no display", [](auto& l) { l.content = ShareableContent{}; },
       R"({"event":"error","error":"no_display_available"})"},
      {"output not attached", [](auto& l) { l.addOutputError = "busy"; },
       R"({"event":"error","error":"add_audio_output_failed:busy"})"},
      {"stream did not start", [](auto& l) { l.startError = "refused"; },
       R"({"event":"error","error":"start_capture_failed:refused"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run for each case, so that one case's layer state and lines cannot carry over to the
    // next.
    HelperRun run;
    c.arrange(run.layer);
    run.capture->start();
    run.layer.drain();
    // Only the error line is written, with no ready line before it.
    EXPECT_EQ(run.lines.out(), c.line + "\n");
    EXPECT_EQ(run.lines.exits(), std::vector<int>{1});
    // The recorder notes how much standard output existed when the exit was recorded, so this
    // shows the whole line was written first.
    EXPECT_EQ(run.lines.bytesBeforeExit(), c.line.size() + 1);  // the line is out before the exit
    // The expected text is itself checked to be valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(c.line));
  }
}

TEST(HelperCapture, StreamStoppedBySystemEndsTheRun) {
  HelperRun run;
  run.capture->start();
  run.layer.drain();
  run.layer.streams()[0]->failWithError("Connection terminated");
  // The second drain lets the stream's failure reach the output after the ready line.
  run.layer.drain();
  EXPECT_EQ(splitLines(run.lines.out()),
            (std::vector<std::string>{R"({"event":"ready"})",
                                      R"({"event":"error","error":"stream_stopped:Connection terminated"})"}));
  EXPECT_EQ(run.lines.exits(), std::vector<int>{1});
}

TEST(HelperCapture, UnencodableEventsGoToStandardErrorAndTheErrorStillExits) {
  HelperRun run;
  // Byte 0xFF cannot appear in valid UTF-8, so the error event cannot be encoded. Nothing goes to
  // standard output, a fixed message goes to standard error, and the run still exits with 1.
  run.layer.contentError = "bad \xFF byte";
  run.capture->start();
  run.layer.drain();
  EXPECT_EQ(run.lines.out(), "");
  EXPECT_EQ(run.lines.err(), "encode_event_failed\n");
  EXPECT_EQ(run.lines.exits(), std::vector<int>{1});

  HelperRun levels;
  // A NaN level cannot be encoded either. The ready event written after it still appears, so a
  // failed event does not stop later output.
  levels.capture->writeEvent(HelperEvent{"pcm", "AAA=", std::vector<float>{std::nanf("")}, {}});
  levels.capture->writeEvent(HelperEvent{"ready", {}, {}, {}});
  EXPECT_EQ(levels.lines.err(), "encode_event_failed\n");
  EXPECT_EQ(levels.lines.out(), "{\"event\":\"ready\"}\n");
}

TEST(HelperEventLine, NumbersAreTheShortestTextInReprLayout) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123.5, "123.5"},
      {-0.5, "-0.5"},
      {1e-300, "1e-300"},
      {0.4866023659706116, "0.4866023659706116"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.value), c.text) << c.value;
  // NaN has no text form and is rejected with a domain_error.
  EXPECT_THROW(formatNumber(std::nan("")), std::domain_error);
}

TEST(HelperEventLine, MembersInOrderAbsentOnesLeftOutAndReadBack) {
  const HelperEvent full{"pcm", "QUJD", std::vector<float>{0.5f, 0.1f, 1.0f, 0.0f}, "e"};
  const std::string line = encodeHelperEvent(full);
  // Members come in the order event, data, waveform, error.
  EXPECT_EQ(line, R"({"event":"pcm","data":"QUJD","waveform":[0.5,0.1,1.0,0.0],"error":"e"})");
  const auto back = decodeHelperEvent(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->event, "pcm");
  EXPECT_EQ(back->data, full.data);
  EXPECT_EQ(back->waveform, full.waveform);
  EXPECT_EQ(back->error, full.error);

  // Absent optional members are left out of the line entirely.
  EXPECT_EQ(encodeHelperEvent(HelperEvent{"error", {}, {}, "x"}), R"({"event":"error","error":"x"})");
  // When reading, a null error counts as absent, unknown members are ignored and member order does
  // not matter.
  const auto sparse = decodeHelperEvent(R"({"error":null,"event":"ready","other":1})");
  ASSERT_TRUE(sparse);
  EXPECT_FALSE(sparse->error || sparse->data || sparse->waveform);
  // A line without event, with a waveform that is not an array, or that is not JSON at all reads
  // as no event.
  EXPECT_FALSE(decodeHelperEvent(R"({"data":"x"})"));
  EXPECT_FALSE(decodeHelperEvent(R"({"event":"pcm","waveform":"no"})"));
  EXPECT_FALSE(decodeHelperEvent("hello"));
}

// The levels read back as the same 32-bit floats in the shortest text, laid out as the script does.
TEST(HelperEventLine, PcmLineMatchesTheGeneralFormAndReadsBackExactly) {
  // Each float is expected as its shortest text that reads back as the same float, so 0.1f is
  // "0.1" here, unlike in the double table. Negative zero keeps its sign, and the list includes
  // the smallest subnormal and the largest finite float.
  const struct {
    float value;
    const char* text;
  } numbers[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {1.0f / 3.0f, "0.33333334"},
      {1e-4f, "0.0001"},
      {1e-5f, "1e-05"},
      {1.5e-7f, "1.5e-07"},
      {1e-45f, "1e-45"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e15f, "1000000000000000.0"},
      {1e16f, "1e+16"},
      {123456.79f, "123456.79"},
  };
  std::vector<float> levels;
  std::string expected = "[";
  for (const auto& n : numbers) {
    // Builds the expected array text, with a comma before every item but the first.
    expected += (levels.empty() ? "" : ",") + std::string(n.text);
    levels.push_back(n.value);
  }
  expected += "]";
  // The samples include both 16-bit limits.
  const std::vector<std::int16_t> samples = {0, 1, -2, 32767, -32768};
  const std::string line = encodePcmLine(samples, levels);
  // encodePcmLine adds the line feed itself.
  EXPECT_EQ(line, R"({"event":"pcm","data":"AAABAP7//38AgA==","waveform":)" + expected + "}\n");
  std::string bytes;
  // The same samples turned into little-endian bytes by hand, so the pcm line must equal the
  // general encoder's line plus a line feed.
  for (std::int16_t s : samples) {
    bytes.push_back(static_cast<char>(s & 0xFF));
    bytes.push_back(static_cast<char>((s >> 8) & 0xFF));
  }
  EXPECT_EQ(line, encodeHelperEvent(HelperEvent{"pcm", quorix::base64_encode(bytes), levels, {}}) + "\n");
  // The line feed is removed before the line is decoded.
  const auto back = decodeHelperEvent(line.substr(0, line.size() - 1));
  ASSERT_TRUE(back && back->waveform);
  EXPECT_EQ(*back->waveform, levels);
  // NaN and infinity are both rejected.
  for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
    EXPECT_THROW(encodePcmLine(samples, std::vector<float>{bad}), std::domain_error);
  }
}

// The significant digits of a number's text, without the sign, the point, the exponent and the
// zeros around them.
std::string significantDigits(std::string_view text) {
  std::string digits;
  // Only the text before an exponent counts; with no 'e', find returns npos and substr keeps the
  // whole text.
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // Leading and trailing zeros are stripped, and all zeros gives "0". For example, "0.0001" gives
  // digits "00001", which becomes "1", and "1.5e-07" gives "15".
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  return digits.substr(first, digits.find_last_not_of('0') - first + 1);
}

// More levels than one buffer has, around the edges of the fixed layout: each in order, read back as
// the same float from the fewest digits, in fixed notation from 1e-4 up to 1e16 as the script writes.
TEST(HelperEventLine, LongLevelListsAreShortestAndInTheScriptsLayout) {
  std::vector<float> levels;
  // For 1e-4 and for 1.0 it adds the float just below, the edge itself and the float just above,
  // since nextafter steps toward 0 or toward 2.
  for (float edge : {1e-4f, 1.0f}) {
    levels.push_back(std::nextafter(edge, 0.0f));
    levels.push_back(edge);
    levels.push_back(std::nextafter(edge, 2.0f));
  }
  // Fills the list to 300 levels with values spread over [0, 1), far more than the 64 a buffer
  // gets.
  for (int i = 0; levels.size() < 300; ++i) levels.push_back(static_cast<float>(i * 7919 % 10007) / 10007.0f);
  // No data is given, so the line has no data member.
  const std::string line = encodeHelperEvent(HelperEvent{"pcm", {}, levels, {}});
  const std::string head = R"({"event":"pcm","waveform":[)";
  ASSERT_EQ(line.substr(0, head.size()), head);
  ASSERT_EQ(line.substr(line.size() - 2), "]}");
  const std::string list = line.substr(head.size(), line.size() - head.size() - 2);
  std::vector<std::string> texts;
  // The bound at <= list.size(), together with min, takes the last piece, which has no comma after
  // it.
  for (std::size_t at = 0; at <= list.size();) {
    const auto comma = std::min(list.find(',', at), list.size());
    texts.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  ASSERT_EQ(texts.size(), levels.size());
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const float level = levels[i];
    EXPECT_EQ(std::strtof(texts[i].c_str(), nullptr), level) << texts[i];
    char shortest[64];
    // With no precision, to_chars in scientific form gives the fewest digits that read back as the
    // same float. Only those digits are compared, not the layout.
    const auto end = std::to_chars(shortest, shortest + sizeof shortest, level, std::chars_format::scientific).ptr;
    EXPECT_EQ(significantDigits(texts[i]), significantDigits(std::string_view(shortest, end - shortest))) << texts[i];
    // Fixed notation is used exactly when the level is zero or lies in [1e-4, 1e16).
    EXPECT_EQ(texts[i].find('e') == std::string::npos, level == 0.0f || (level >= 1e-4f && level < 1e16f)) << texts[i];
  }
  // The pcm line must carry the very same level list as the general encoder.
  EXPECT_EQ(encodePcmLine(std::vector<std::int16_t>{1}, levels),
            R"({"event":"pcm","data":"AQA=","waveform":[)" + list + "]}\n");
}

}  // namespace
}  // namespace quorix::capture

namespace quorix::capture {
namespace {

// Runs `argv` with a standard output that nobody reads: the pipe's read end is closed before the
// child exists, so even its first write finds no reader. SIGPIPE is ignored by the shell that execs
// it, as a program that ignores it passes it on. Returns the child's exit status, or -1 when it
// reported (with 255) that its write came back.
int status_when_the_reader_is_gone(const std::vector<std::string>& argv) {
  int out[2];
  // The result -2 marks a setup failure, so it cannot be mistaken for -1 or for an exit status.
  // O_CLOEXEC keeps the pipe out of any other child process.
  if (::pipe2(out, O_CLOEXEC) != 0) return -2;
  ::close(out[0]);
  // Here "sh" becomes $0 and the program's arguments become "$@". The trap ignores SIGPIPE, and
  // exec keeps it ignored, so a write to the pipe fails instead of killing the program.
  std::vector<std::string> args = {"/bin/sh", "-c", "trap '' PIPE; exec \"$@\"", "sh"};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> pointers;
  // These pointers point into args, which must stay alive until the spawn has happened.
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, the write end is put on standard output; dup2 does not carry over close-on-exec,
  // so the descriptor survives the exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) return -2;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal, or the 255 a program returns after its write came back, both give -1.
  return WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
}

// With the program gone, capturing on would be for no one: a line that cannot be written ends the
// helper and the script with status 1.
TEST(HelperOutputEnd, HelperAndScriptEndWhenTheirOutputCannotBeWritten) {
  // The ready line is written into a pipe with no reader, and the helper's own output ends the
  // program with status 1.
  EXPECT_EQ(status_when_the_reader_is_gone({READY_LINE_PROGRAM}), 1);
  const std::string script = std::string(QUORIX_SOURCE_DIR) + "/scripts/system_audio_capture.py";
  const std::string code = "import runpy, sys; runpy.run_path('" + script +
                           "')['HelperOutput']().writeStdout(b'{\"event\":\"ready\"}\\n'); sys.exit(255)";
  EXPECT_EQ(status_when_the_reader_is_gone({"/usr/bin/python3", "-I", "-c", code}), 1);
}

}  // namespace
}  // namespace quorix::capture
