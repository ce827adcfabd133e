/*
 * Exercises the system audio helper path end to end: parsing the helper's JSON event lines,
 * reading lines from a pipe, and how starts, stops, restarts and the Python script fallback
 * behave. Each HelperTest case writes a small /bin/sh program where the bundled helper is looked
 * for, then drives it either directly through start_system_audio_helper or through the channel's
 * start and stop. Checks are made against logged stdout and stderr lines, emitted events and the
 * capture status. The waits and restart delays live in the global capture_settings(), which tests
 * shorten before starting anything, so each setting must be changed before the start it is meant
 * to affect.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "audio/channels.hpp"
#include "audio/helper_process.hpp"
#include "capture_fixture.hpp"
#include "support/line_reader.hpp"

namespace quorix::audio {
namespace {

using namespace std::chrono_literals;

using testing::CaptureTest;
using testing::eventually;
using testing::line_count;
using testing::write_executable;

// The waits in force before any test shortens them.
const CaptureSettings kSettingsAtLoad = capture_settings();

// Checks both the values captured when the test binary loaded and a default-constructed value, so
// a change to either the defaults or the global's initial state fails here.
TEST(CaptureSettings, ReadyWaitsAreFifteenSecondsUnlessShortened) {
  for (const CaptureSettings& settings : {kSettingsAtLoad, CaptureSettings{}}) {
    EXPECT_EQ(settings.in_process_ready_wait, 15000ms);
    EXPECT_EQ(settings.helper_ready_wait, 15000ms);
  }
}

// The tests replace these, so only this pins them: half a second first, doubled up to five seconds.
TEST(CaptureSettings, RestartWaitsGrowFromHalfASecondToFiveSeconds) {
  for (const CaptureSettings& settings : {kSettingsAtLoad, CaptureSettings{}}) {
    EXPECT_EQ(settings.first_restart_delay, 500ms);
    EXPECT_EQ(settings.last_restart_delay, 5000ms);
  }
}

// Each case is parsed on its own. An ok case checks the event name; a failing case checks the
// exact error text. Together they show that unknown fields and field order don't matter, that a
// four-element array is read by position, that duplicate fields are refused, and that a null event
// counts as missing.
TEST(HelperEvent, ReadingRules) {
  const struct {
    std::string line;
    std::string event_or_error;
    bool ok;
  } cases[] = {
      {R"({"event":"pcm","data":"AAAA","waveform":[0.5,1],"error":null})", "pcm", true},
      {R"({"waveform":null,"extra":{"event":1},"event":"ready"})", "ready", true},
      {R"(["error",null,null,"boom"])", "error", true},
      {R"({"event":"ready","event":"pcm"})", "duplicate field `event`", false},
      {R"({"data":"AAAA"})", "missing field `event`", false},
      {R"({"event":null})", "missing field `event`", false},
      {R"({"event":5})", "invalid type: integer `5`, expected a string", false},
      {R"({"event":"pcm","waveform":[0.5,"x"]})", "invalid type: string \"x\", expected f32", false},
      {R"(["ready",null,null])", "invalid length 3, expected struct SystemAudioHelperEvent with 4 elements", false},
      {R"(["ready",null,null,null,null])", "invalid length 5, expected struct SystemAudioHelperEvent with 4 elements",
       false},
      {R"(7)", "invalid type: integer `7`, expected struct SystemAudioHelperEvent", false},
      {R"("ready")", "invalid type: string \"ready\", expected struct SystemAudioHelperEvent", false},
  };
  // Streaming the line into the failure message identifies which table row failed.
  for (const auto& c : cases) {
    const auto r = deserialize_system_audio_helper_event(c.line);
    if (c.ok) {
      ASSERT_TRUE(r) << c.line << ": " << r.error();
      EXPECT_EQ(r.value().event, c.event_or_error);
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error(), c.event_or_error) << c.line;
    }
  }
  // Data is kept as raw text without base64 decoding, so parsing succeeds even when the data is
  // not base64. An absent error field leaves error empty.
  const auto full =
      deserialize_system_audio_helper_event(R"({"event":"pcm","data":"not base64 at all","waveform":[0.25,2]})")
          .value();
  EXPECT_EQ(full.data, "not base64 at all");
  EXPECT_EQ(full.waveform, (std::vector<float>{0.25f, 2.0f}));
  EXPECT_FALSE(full.error);
  // Input that is not JSON at all has no fixed message here, so only the "parse error" substring
  // is required.
  const auto bad = deserialize_system_audio_helper_event("hello");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
}

// 1e999 exceeds the double range and is refused with a message naming the literal. 1e300 fits a
// double but not a float, so it is read and stored as plus or minus infinity. 100000 nested
// brackets must give an error, not a throw or a stack overflow.
TEST(HelperEvent, NumbersBeyondTheirRangeAndDeepValuesAreReadOrRefusedWithoutThrowing) {
  const auto overflow = deserialize_system_audio_helper_event(R"({"event":"pcm","data":"AAAA","waveform":[1e999]})");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), "number overflow parsing '1e999'");
  // Beyond the float range, but a double: infinite, which the waveform event writes as null.
  const auto wide = deserialize_system_audio_helper_event(R"({"event":"pcm","waveform":[1e300,-1e300,0.5]})");
  ASSERT_TRUE(wide);
  const auto& values = *wide.value().waveform;
  ASSERT_EQ(values.size(), 3u);
  EXPECT_TRUE(std::isinf(values[0]) && values[0] > 0);
  EXPECT_TRUE(std::isinf(values[1]) && values[1] < 0);
  EXPECT_EQ(values[2], 0.5f);
  // Builds a waveform value nested 100000 arrays deep, closed correctly, so only the depth can
  // make it fail.
  const std::string deep = R"({"event":"pcm","waveform":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  ASSERT_FALSE(deserialize_system_audio_helper_event(deep));
}

TEST(HelperEvent, QuotedForm) {
  EXPECT_EQ(debug_quoted("hello"), "\"hello\"");
  EXPECT_EQ(debug_quoted("a\"b\\c\td\x01\n"), R"("a\"b\\c\td\u{1}\n")");
}

// Feeds bytes through a real pipe and collects every line LineReader returns until End or an
// error. On an error it sets failed and error and returns the lines read before it. The writer
// runs on its own thread so a long input cannot block on a full pipe while the reader waits on
// this one. Closing the write end is what lets the reader see End.
std::vector<std::string> read_all_lines(const std::string& bytes, std::string& error, bool& failed) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    std::size_t done = 0;
    // A write may take only part of the buffer, so done advances by what was written until every
    // byte is in the pipe.
    while (done < bytes.size())
      done += static_cast<std::size_t>(::write(fds[1], bytes.data() + done, bytes.size() - done));
    ::close(fds[1]);
  });
  std::vector<std::string> lines;
  LineReader reader(fds[0], kHelperLines);
  std::string line;
  failed = false;
  for (;;) {
    // next fills line and reports either a line or End. A failed result carries the reader's error
    // text.
    const auto read = reader.next(line);
    if (!read) {
      error = read.error();
      failed = true;
      break;
    }
    if (*read == LineReader::Read::End) break;
    lines.push_back(line);
  }
  // Joined after reading so the writer has finished and closed its end before the pipe is
  // abandoned.
  writer.join();
  return lines;
}

// A "\r\n" ending loses its \r, and the blank line between two endings is kept as "". A
// 100000-byte line arrives whole. A lone \r inside a line stays in it, and the final line without
// a newline is still returned.
TEST(LineReading, CrLfLongLinesLastLineAndInvalidUtf8) {
  std::string error;
  bool failed = false;
  const std::string long_line(100000, 'a');
  auto lines = read_all_lines("one\r\n\r\n" + long_line + "\nü\rlast", error, failed);
  EXPECT_FALSE(failed);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "one");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], long_line);
  EXPECT_EQ(lines[3], "ü\rlast");
  // Invalid UTF-8 ends reading with an error. The earlier "ok" line is kept, and the "never" line
  // after the bad bytes is not read.
  lines = read_all_lines("ok\n\xff\xfe\nnever\n", error, failed);
  EXPECT_TRUE(failed);
  EXPECT_EQ(error, "stream did not contain valid UTF-8");
  EXPECT_EQ(lines, std::vector<std::string>{"ok"});
}

// helper() installs the body as the bundled helper program. failure() starts it and returns the
// start's error text. If the start works instead, failure() stops the helper and returns
// "<started>", so no case leaves a child running.
class HelperTest : public CaptureTest {
 protected:
  void helper(const std::string& body) {
    write_executable(app->resources / "bin" / kSystemAudioHelperFile, "#!/bin/sh\n" + body);
  }
  Result<SystemAudioHelperProcess> start_helper() { return start_system_audio_helper(*app); }
  std::string failure(const std::string& body) {
    helper(body);
    auto r = start_helper();
    if (r) {
      stop_system_audio_helper(std::move(*r));
      return "<started>";
    }
    return r.error();
  }
};

// After a ready line carrying data, the script prints two pcm lines, then garbage, a blank line,
// an overflowing number, two error events and an unknown event. It then sleeps so the helper stays
// up. Line endings are mixed, with both \r\n and \n.
TEST_F(HelperTest, ReadyThenPcmLinesBecomeEventsForSystem) {
  helper(R"(printf '{"event":"ready","data":"AAAA"}\r\n'
printf '{"event":"pcm","data":"AAABAAIA","waveform":[0.5,0.25]}\n'
printf '{"event":"pcm","waveform":[1]}\r\n'
printf 'garbage\n\n{"event":"pcm","data":"AAAA","waveform":[1e999]}\n{"event":"error","error":"stream_stopped:gone"}\n{"event":"error"}\n{"event":"later"}\n'
exec /bin/sleep 30
)");
  const auto a = start("system");
  ASSERT_TRUE(a.ok) << a.value;
  const auto path = (app->resources / "bin" / kSystemAudioHelperFile).string();
  EXPECT_TRUE(lines.has_out("Using bundled macOS system audio helper: " + path));
  // This fixture has no in-process library, so the start first logs that failure and then falls
  // back to the helper.
  EXPECT_TRUE(
      lines.has_err("macOS in-process ScreenCaptureKit system audio failed, falling back to helper: "
                    "SCREEN_CAPTURE_UNAVAILABLE:in_process_library_not_found"));
  // Three events are expected. The pcm line with both data and waveform yields a PCM event
  // followed by a waveform event. The pcm line with only a waveform yields one waveform event.
  ASSERT_TRUE(app->wait_for_events(3));
  // The unknown event is the script's last line. Waiting for its log ensures every earlier line
  // has been handled before the events and logs are checked.
  ASSERT_TRUE(lines.wait_out("Unknown macOS system audio helper event: later"));
  const auto ev = app->events();
  ASSERT_EQ(ev.size(), 3u) << "the ready line's data is not emitted";
  EXPECT_EQ(ev[0].first, "audio_pcm_base64");
  EXPECT_EQ(ev[0].second.dump(), R"({"channel":"system","data":"AAABAAIA"})");
  EXPECT_EQ(ev[1].second.dump(), R"({"channel":"system","samples":[0.5,0.25]})");
  EXPECT_EQ(ev[2].first, "audio_waveform");
  // The expected text is built from the parser's own error for "garbage", so the test doesn't fix
  // that message. The raw line is appended in debug_quoted form.
  EXPECT_TRUE(lines.has_out("Parse macOS system audio helper event failed: " +
                            deserialize_system_audio_helper_event("garbage").error() + "; raw=\"garbage\""));
  // A number beyond the double range is a parse failure like any other; reading goes on.
  EXPECT_TRUE(
      lines.has_out("Parse macOS system audio helper event failed: number overflow parsing '1e999'; "
                    "raw=\"{\\\"event\\\":\\\"pcm\\\",\\\"data\\\":\\\"AAAA\\\",\\\"waveform\\\":[1e999]}\""));
  EXPECT_TRUE(lines.has_out("macOS system audio helper error: stream_stopped:gone"));
  // An error event without an error field is logged as "unknown".
  EXPECT_TRUE(lines.has_out("macOS system audio helper error: unknown"));
  // Error events that arrive after ready leave the channel capturing.
  EXPECT_TRUE(status()["system_capturing"].get<bool>());
  EXPECT_TRUE(stop("system").ok);
  // Stopping the channel closes both of the child's output pipes, and each reader logs its own
  // close.
  EXPECT_TRUE(lines.wait_out("macOS system audio helper stdout closed"));
  EXPECT_TRUE(lines.wait_out("macOS system audio helper stderr closed"));
  EXPECT_FALSE(status()["system_capturing"].get<bool>());
}

// Each child ends the wait with its first line or its exit, however long a busy machine takes to run
// it; only the one that stays silent sits the ready wait out, so only it gets a short one.
TEST_F(HelperTest, FirstLineDecidesTheStart) {
  // The first line the child prints decides the start. A non-JSON line fails as
  // invalid_ready_event with the raw text, and a pcm event fails as unexpected_ready_event. An
  // error event goes through classification, where a permission word gives PERMISSION_DENIED and a
  // missing field gives unknown. Silence runs the wait out, and exiting without output gives the
  // channel-closed text.
  const auto hello_error = deserialize_system_audio_helper_event("hello").error();
  const struct {
    std::string body, text;
    // Every case keeps the generous wait except the silent one, which overrides it with 200 ms.
    std::chrono::milliseconds ready_wait = kGenerousReadyWait;
  } cases[] = {
      {"printf ' hello \\n'; exec /bin/sleep 30\n",
       "SCREEN_CAPTURE_UNAVAILABLE:invalid_ready_event:" + hello_error + "; raw=\" hello \""},
      {"printf '{\"event\":\"pcm\"}\\n'; exec /bin/sleep 30\n",
       "SCREEN_CAPTURE_UNAVAILABLE:unexpected_ready_event:pcm"},
      {"printf '{\"event\":\"error\",\"error\":\"screen_capture_permission_denied\"}\\n'; exit 1\n",
       "SCREEN_CAPTURE_PERMISSION_DENIED:screen_capture_permission_denied"},
      {"printf '{\"event\":\"error\"}\\n'; exit 1\n", "SCREEN_CAPTURE_UNAVAILABLE:unknown"},
      {"exec /bin/sleep 30\n", "SCREEN_CAPTURE_UNAVAILABLE:ready_timeout:timed out waiting on channel", 200ms},
      {"exit 0\n", "SCREEN_CAPTURE_UNAVAILABLE:ready_timeout:channel is empty and sending half is closed"},
  };
  for (const auto& c : cases) {
    // The setting persists into later cases, so every case sets its own wait.
    capture_settings().helper_ready_wait = c.ready_wait;
    EXPECT_EQ(failure(c.body), c.text);
  }
  // The parse-failure log quotes the line as "hello". The start error above keeps the leading and
  // trailing spaces.
  EXPECT_TRUE(lines.has_out("Parse macOS system audio helper event failed: " + hello_error + "; raw=\"hello\""));
  // None of the failed starts emit any event.
  EXPECT_TRUE(app->events().empty());
}

TEST_F(HelperTest, BlankFirstLineIsTheReadyLineAndFailsTheStart) {
  // The script writes its process id next to itself, at $0.pid, before printing a blank line and
  // then ready. The blank line is taken as the ready line and fails to parse.
  const std::string text = failure("echo $$ > \"$0.pid\"; printf '\\n{\"event\":\"ready\"}\\n'; exec /bin/sleep 30\n");
  const std::string empty_error = deserialize_system_audio_helper_event("").error();
  EXPECT_EQ(text, "SCREEN_CAPTURE_UNAVAILABLE:invalid_ready_event:" + empty_error + "; raw=\"\"");
  pid_t pid = 0;
  std::ifstream(app->resources / "bin" / (std::string(kSystemAudioHelperFile) + ".pid")) >> pid;
  ASSERT_GT(pid, 0);
  // kill with signal 0 still succeeds for an unreaped zombie. Its failure shows the failed start
  // both killed the child and waited for it.
  EXPECT_NE(::kill(pid, 0), 0) << "the child is stopped and reaped";
}

// Output only on stderr never gives a ready line. The child's exit ends the wait, and the 60 s
// bound against a 120 s wait shows that.
TEST_F(HelperTest, StandardErrorOnlyChildFailsAtOnce) {
  // Ended by the child's exit, not the wait: well under the wait, however slow the machine.
  capture_settings().helper_ready_wait = 120s;
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(failure("printf 'oops\\n\\n  spaced\\r\\n' >&2; exit 3\n"),
            "SCREEN_CAPTURE_UNAVAILABLE:ready_timeout:channel is empty and sending half is closed");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);
  ASSERT_TRUE(lines.wait_out("macOS system audio helper stderr closed"));
  // Each stderr line is logged with the helper prefix. The blank line and leading spaces are kept,
  // and the trailing \r is dropped.
  EXPECT_TRUE(lines.has_out("[macos-system-audio-helper] oops"));
  EXPECT_TRUE(lines.has_out("[macos-system-audio-helper] "));
  EXPECT_TRUE(lines.has_out("[macos-system-audio-helper]   spaced"));
}

TEST_F(HelperTest, KilledOnStopAndReaped) {
  helper("echo $$ > \"$0.pid\"; printf '{\"event\":\"ready\"}\\n'; exec /bin/sleep 30\n");
  auto r = start_helper();
  ASSERT_TRUE(r);
  auto& process = r.value();
  // A helper program found on disk runs without a temporary script, so script_path stays empty.
  EXPECT_FALSE(process.script_path);
  const pid_t pid = process.child.pid();
  stop_system_audio_helper(std::move(process));
  EXPECT_NE(::kill(pid, 0), 0) << "the child is gone and reaped";
}

// A child that misbehaves after ready: a huge line, invalid UTF-8, then it dies. The channel keeps
// counting as capturing until it is stopped.
TEST_F(HelperTest, ChildThatDiesAfterReadyLeavesTheChannelCapturing) {
  // After ready, the child prints a 200000-byte line of 'x', then two bytes that are not valid
  // UTF-8, then a pcm line, and exits. The long line is read but is not an event. The bad bytes
  // end reading, so the pcm line is never read.
  helper(R"(printf '{"event":"ready"}\n'
/usr/bin/head -c 200000 /dev/zero | /usr/bin/tr '\0' 'x'; printf '\n'
printf '\377\376\n{"event":"pcm","data":"AAAA"}\n'
exit 1
)");
  ASSERT_TRUE(start("system").ok);
  ASSERT_TRUE(lines.wait_out("macOS system audio helper stdout closed"));
  EXPECT_TRUE(lines.has_out("macOS system audio helper stdout read failed: stream did not contain valid UTF-8"));
  EXPECT_TRUE(app->events().empty()) << "nothing after the unreadable line is read";
  // The read failure and the child's exit still leave the channel capturing until an explicit
  // stop.
  EXPECT_TRUE(status()["system_capturing"].get<bool>());
  EXPECT_TRUE(stop("system").ok);
  EXPECT_FALSE(status()["system_capturing"].get<bool>());
}

// The first run ends right after its ready line; the runs after it keep capturing. The dead one is
// reaped and the chain run again in place while the channel keeps counting as capturing.
TEST_F(HelperTest, HelperThatEndsIsReapedAndStartedAgainInPlace) {
  // Each run appends its process id to $0.pids. The first run, the only one that finds a single
  // line there, exits right after ready. Later runs send a pcm line and stay up.
  helper(R"sh(echo $$ >> "$0.pids"
printf '{"event":"ready"}\n'
[ "$(/usr/bin/wc -l < "$0.pids")" -eq 1 ] && exit 0
printf '{"event":"pcm","data":"AAAA"}\n'
exec /bin/sleep 30
)sh");
  const auto pids = app->resources / "bin" / (std::string(kSystemAudioHelperFile) + ".pids");
  ASSERT_TRUE(start("system").ok);
  // The file reaching two lines means the helper was run exactly once more.
  ASSERT_TRUE(eventually([&] { return line_count(pids) == 2; }))
      << "the helper was not run again" << ::testing::PrintToString(lines.err())
      << ::testing::PrintToString(lines.out());
  std::ifstream in(pids);
  pid_t first = 0;
  in >> first;
  // The first process id no longer answering signal 0 shows its process was reaped.
  EXPECT_NE(::kill(first, 0), 0) << "the dead helper is reaped, not left a zombie";
  EXPECT_TRUE(status()["system_capturing"].get<bool>());
  ASSERT_TRUE(lines.wait_err("system capture restart attempt 1 worked"));
  EXPECT_TRUE(lines.has_err("system capture ended by itself; starting it again"));
  ASSERT_TRUE(eventually([&] { return !app->events().empty(); })) << "the new helper's audio reaches the pages";
  EXPECT_EQ(app->events()[0].second["channel"], "system");
  // A start while the restarted helper runs counts as already capturing and runs nothing.
  EXPECT_TRUE(start("system").ok);
  EXPECT_EQ(line_count(pids), 2) << "a start while restarted starts nothing more";
}

// Runs after the first fail: each attempt is logged once, the wait doubles from half a second, and
// a stop ends the attempts.
TEST_F(HelperTest, FailedRestartsWaitLongerEachTimeUntilTheChannelIsStopped) {
  // The first run reports ready and exits 0. Every later run reports an error and exits 1, so each
  // restart attempt fails.
  helper(R"sh(echo run >> "$0.runs"
[ "$(/usr/bin/wc -l < "$0.runs")" -eq 1 ] || { printf '{"event":"error","error":"no sound server"}\n'; exit 1; }
printf '{"event":"ready"}\n'
exit 0
)sh");
  const auto runs = app->resources / "bin" / (std::string(kSystemAudioHelperFile) + ".runs");
  ASSERT_TRUE(start("system").ok);
  const std::string failed =
      " failed: SCREEN_CAPTURE_UNAVAILABLE:no sound server; fallback:SYSTEM_AUDIO_DEVICE_NOT_FOUND; next attempt in ";
  // The logged waits show the doubling. The first restart waited 0.5 s, so attempt 1 announces 1.0
  // s and attempt 2 announces 2.0 s. Each failure text includes the joined virtual-input fallback
  // error.
  ASSERT_TRUE(lines.wait_err("system capture restart attempt 1" + failed + "1.0 s"));
  ASSERT_TRUE(lines.wait_err("system capture restart attempt 2" + failed + "2.0 s"));
  EXPECT_TRUE(status()["system_capturing"].get<bool>());
  ASSERT_TRUE(stop("system").ok);
  const int after_stop = line_count(runs);
  // After the stop, the third attempt would have come 2.0 s after the second. Sleeping 2.5 s and
  // finding the run count unchanged shows the stop cancelled it.
  std::this_thread::sleep_for(2500ms);  // past the third attempt's time
  EXPECT_EQ(line_count(runs), after_stop);
  for (const auto& line : lines.err()) EXPECT_EQ(line.find("attempt 3"), std::string::npos) << line;
  EXPECT_FALSE(status()["system_capturing"].get<bool>());
}

// A source that had run for the longest wait is tried again at once, not after the first wait.
TEST_F(HelperTest, HelperThatHadRunAWhileIsStartedAgainAtOnce) {
  // Run again well inside the first wait, which only a restart that waited would sit out.
  capture_settings().first_restart_delay = 120000ms;
  capture_settings().last_restart_delay = 300ms;
  helper(R"sh(echo run >> "$0.runs"
printf '{"event":"ready"}\n'
[ "$(/usr/bin/wc -l < "$0.runs")" -eq 1 ] && { /bin/sleep 0.6; exit 0; }
exec /bin/sleep 30
)sh");
  const auto runs = app->resources / "bin" / (std::string(kSystemAudioHelperFile) + ".runs");
  ASSERT_TRUE(start("system").ok);
  // The second run must appear within 60 s, well inside the 120 s first delay.
  ASSERT_TRUE(eventually([&] { return line_count(runs) == 2; }, 60000ms)) << "not run again at once";
  EXPECT_TRUE(lines.wait_err("system capture restart attempt 1 worked"));
}

// Later runs exit 1 without printing, so every restart fails. Starting from 100 ms, the next wait
// doubles to 0.2 s, and doubling again to 0.4 s is capped at 0.3 s.
TEST_F(HelperTest, RestartWaitStopsGrowingAtItsLimit) {
  capture_settings().first_restart_delay = 100ms;
  capture_settings().last_restart_delay = 300ms;
  helper(R"sh(echo run >> "$0.runs"
[ "$(/usr/bin/wc -l < "$0.runs")" -eq 1 ] || exit 1
printf '{"event":"ready"}\n'
exit 0
)sh");
  ASSERT_TRUE(start("system").ok);
  ASSERT_TRUE(lines.wait_err("system capture ended by itself; starting it again"));
  std::vector<std::string> waits;
  ASSERT_TRUE(eventually([&] {
    waits.clear();
    for (const auto& line : lines.err()) {
      // 16 is the length of "next attempt in ", so substr keeps just the wait, such as "0.2 s".
      if (const auto at = line.find("next attempt in "); at != std::string::npos) waits.push_back(line.substr(at + 16));
    }
    return waits.size() >= 4;
  }));
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 4),
            (std::vector<std::string>{"0.2 s", "0.3 s", "0.3 s", "0.3 s"}));
}

// No helper program: the embedded script is written exclusively and run by an isolated python3 from
// the search path when Debian's own cannot be started.
TEST_F(HelperTest, ScriptFallbackRunsPython3AndRemovesTheScript) {
  // The python3 placed first on PATH records its arguments and the octal mode of its second
  // argument, the script. It also copies the script, reports ready and stays up.
  const auto seen = root / "python-args";
  const auto copy = root / "script-copy";
  write_executable(root / "path" / "python3", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + seen.string() +
                                                  "'\nstat -c %a \"$2\" >> '" + seen.string() + "'\ncp \"$2\" '" +
                                                  copy.string() +
                                                  "'\nprintf '{\"event\":\"ready\"}\\n'\nexec /bin/sleep 30\n");
  // /bin and /usr/bin stay on PATH so the sh, stat and cp used by the python3 program can be
  // found.
  const std::string sh_path = "/bin:/usr/bin";
  ::setenv("PATH", ((root / "path").string() + ":" + sh_path).c_str(), 1);
  auto r = start_helper();
  ASSERT_TRUE(r) << r.error();
  auto process = std::move(r.value());
  ASSERT_TRUE(process.script_path);
  const std::string script = process.script_path->string();
  // The script's name is the temporary folder under root, then "quorix-system-audio-", this
  // process's id, a dash, a run of digits and ".py".
  const std::string prefix = (root / "tmp").string() + "/quorix-system-audio-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(script.starts_with(prefix) && script.ends_with(".py")) << script;
  // The part between the prefix and the three-character ".py" suffix must be non-empty and all
  // digits.
  const std::string nanos = script.substr(prefix.size(), script.size() - prefix.size() - 3);
  EXPECT_FALSE(nanos.empty());
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << script;
  EXPECT_TRUE(lines.has_out("Bundled macOS system audio helper not found; falling back to Swift script: " + script));
  // The script has already been deleted by the time the start returns, although the child still
  // runs.
  EXPECT_FALSE(std::filesystem::exists(script)) << "the interpreter has read it: nothing is left if the program dies";
  std::ifstream written(copy, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  // The copy taken by the fake interpreter must match the embedded script exactly.
  EXPECT_EQ(content, system_audio_capture_script());
  EXPECT_FALSE(content.empty());
  std::ifstream args(seen);
  std::string flag, arg, mode;
  std::getline(args, flag);
  std::getline(args, arg);
  std::getline(args, mode);
  // The interpreter gets -I and then the script path, and the script was written with mode 600.
  EXPECT_EQ(flag, "-I");
  EXPECT_EQ(arg, script);
  EXPECT_EQ(mode, "600");
  stop_system_audio_helper(std::move(process));
  EXPECT_FALSE(std::filesystem::exists(script));

  ::setenv("PATH", (root / "empty").c_str(), 1);
  EXPECT_EQ(start_helper().error(), "SCREEN_CAPTURE_UNAVAILABLE:No such file or directory");
  EXPECT_TRUE(temp_files().empty()) << "the script is removed when python3 cannot be started";
}

// Debian's interpreter comes first; the search path's only when the first cannot be started.
TEST_F(HelperTest, FirstInterpreterThatStartsRunsTheScript) {
  // The interpreter under root/usr-bin is tried first and works. The one on PATH would leave a
  // marker if run, so the missing marker shows it was never tried.
  const auto first = root / "usr-bin" / "python3";
  write_executable(first, "#!/bin/sh\nprintf '{\"event\":\"ready\",\"data\":\"first\"}\\n'\nexec /bin/sleep 30\n");
  write_executable(root / "path" / "python3", "#!/bin/sh\ntouch '" + (root / "second-ran").string() + "'\nexit 1\n");
  ::setenv("PATH", ((root / "path").string() + ":/bin:/usr/bin").c_str(), 1);
  auto r = start_helper();
  ASSERT_TRUE(r) << r.error();
  stop_system_audio_helper(std::move(r.value()));
  EXPECT_FALSE(std::filesystem::exists(root / "second-ran"));
}

// Modules planted in the shared temporary folder beside the script are never imported by it.
TEST_F(HelperTest, ModulesPlantedBesideTheScriptAreNotImported) {
  // Uses the real /usr/bin/python3 with the default interpreter list and a long wait. Modules
  // named like ones the script imports are planted in the temporary folder, and PYTHONPATH points
  // there. Each planted module writes its name to a marker file if imported.
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  capture_settings().script_interpreters = CaptureSettings{}.script_interpreters;
  capture_settings().helper_ready_wait = 60s;  // a real interpreter start on a busy machine
  const auto marker = root / "planted-ran";
  for (const char* module : {"json.py", "base64.py", "ctypes.py", "struct.py"}) {
    // debug_quoted yields a double-quoted literal that Python reads as a string.
    std::ofstream(root / "tmp" / module) << "open(" << debug_quoted(marker.string()) << ", 'a').write('" << module
                                         << "\\n')\n";
  }
  ::setenv("PYTHONPATH", (root / "tmp").c_str(), 1);
  auto r = start_helper();
  ::unsetenv("PYTHONPATH");
  if (r) {
    stop_system_audio_helper(std::move(*r));
  } else {
    // No sound server here: the script still ran far enough to say why.
    EXPECT_EQ(r.error().find("ready_timeout"), std::string::npos) << r.error();
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a planted module was imported";
}

// With TMPDIR pointing to a missing folder, the script can't be written, and the start fails with
// the write text and the system error.
TEST_F(HelperTest, UnwritableTemporaryFolderFailsWithTheWriteText) {
  ::setenv("TMPDIR", (root / "missing").c_str(), 1);
  const auto r = start_helper();
  EXPECT_EQ(r.error(), "Write macOS audio helper failed: No such file or directory");
}

// Library missing, helper refusing, no loopback device: both fallback lines and the joined text.
TEST_F(HelperTest, RefusalThroughTheHelperIsJoinedWithTheVirtualInputFailure) {
  // The helper refuses with a permission word, and no loopback device exists. The start result
  // joins the helper's classified error with the virtual-input failure, and exactly two stderr
  // lines are logged.
  helper("printf '{\"event\":\"error\",\"error\":\"screen_capture_permission_denied\"}\\n'; exit 1\n");
  const auto a = start("system");
  EXPECT_EQ(
      a.value,
      "SCREEN_CAPTURE_PERMISSION_DENIED:screen_capture_permission_denied; fallback:SYSTEM_AUDIO_DEVICE_NOT_FOUND");
  EXPECT_EQ(lines.err().size(), 2u);
  EXPECT_TRUE(
      lines.has_err("macOS ScreenCaptureKit system audio failed, falling back to virtual input: "
                    "SCREEN_CAPTURE_PERMISSION_DENIED:screen_capture_permission_denied"));
}

// A second start while capturing runs nothing more. After a stop, the next start runs the whole
// chain again, so the run count goes from 1 to 2.
TEST_F(HelperTest, StartWhileCapturingStartsNothingAndEachStartRunsTheChainAgain) {
  helper("echo run >> \"$0.runs\"; printf '{\"event\":\"ready\"}\\n'; exec /bin/sleep 30\n");
  const auto runs = app->resources / "bin" / (std::string(kSystemAudioHelperFile) + ".runs");
  // Counts the lines the runs have appended to the file.
  const auto count = [&] {
    std::ifstream in(runs);
    std::string l;
    int n = 0;
    while (std::getline(in, l)) ++n;
    return n;
  };
  ASSERT_TRUE(start("system").ok);
  ASSERT_TRUE(start("system").ok);
  EXPECT_EQ(count(), 1);
  ASSERT_TRUE(stop("system").ok);
  ASSERT_TRUE(start("system").ok);
  EXPECT_EQ(count(), 2);
}

}  // namespace
}  // namespace quorix::audio
