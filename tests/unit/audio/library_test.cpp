/*
 * Exercises the in-process system audio library path and the restart machinery around it. Fixture
 * shared libraries (FIXTURE_FULL, FIXTURE_CAPTURE_ONLY, FIXTURE_STATUS_ONLY) are copied into the
 * resource folder under the library's file name. Their behaviour is steered by QFX_ environment
 * variables, and each call they receive is appended to the file named by QFX_LOG. Tests read that
 * call order back through calls() and use dlopen with RTLD_NOLOAD to check whether the code under
 * test still holds the library. Several tests hold a restart in the middle of its start, then
 * stop, start, quit or cancel it.
 */
#include <dlfcn.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "audio/capture_state.hpp"
#include "audio/channels.hpp"
#include "audio/helper_process.hpp"
#include "audio/library_binding.hpp"
#include "capture_fixture.hpp"

namespace quorix::audio {
namespace {

using namespace std::chrono_literals;

using testing::CaptureTest;
using testing::eventually;
using testing::line_count;
using testing::LineCapture;
using testing::write_executable;

// The start error's opening when the helper step fails because no interpreter file could be
// started. The fallback's text follows it.
std::string kNoPythonPrefix() { return "SCREEN_CAPTURE_UNAVAILABLE:No such file or directory; fallback:"; }

// Calls one of the test-only exports of the installed fixture.
void fixture_call(const std::filesystem::path& lib, const char* name) {
  void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr) << "the fixture is not loaded";
  auto* fn = reinterpret_cast<void (*)()>(::dlsym(handle, name));
  ASSERT_NE(fn, nullptr) << name;
  fn();
  ::dlclose(handle);
}

// Counts only PCM events, because waveform events arrive alongside them.
std::size_t pcm_events(const testing::RecordingApp& app) {
  std::size_t n = 0;
  for (const auto& e : app.events()) n += e.first == "audio_pcm_base64" ? 1 : 0;
  return n;
}

class LibraryTest : public CaptureTest {
 protected:
  // Clears every fixture control variable so a mode set by an earlier test can't leak in. Each
  // test then gets its own call log file.
  void SetUp() override {
    CaptureTest::SetUp();
    for (const char* v : {"QFX_MIC_STATUS", "QFX_MIC_REQUEST", "QFX_START_RESULT", "QFX_START_MODE", "QFX_ERROR",
                          "QFX_STOP_RESULT", "QFX_HOLD_READY"}) {
      ::unsetenv(v);
    }
    log_path = root / "calls.log";
    ::setenv("QFX_LOG", log_path.c_str(), 1);
  }
  // Puts a fixture in the resource folder under the library's real name.
  std::filesystem::path install(const char* fixture) {
    // Overwriting lets one test swap fixtures, or a corrupted file, in place at the same path.
    lib_path = app->resources / kSystemAudioLibraryFile;
    std::filesystem::copy_file(fixture, lib_path, std::filesystem::copy_options::overwrite_existing);
    return lib_path;
  }
  // True only while some open handle of the code under test keeps the library loaded. The probe's
  // own reference is released at once.
  bool loaded() const {
    void* h = ::dlopen(lib_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) ::dlclose(h);
    return h != nullptr;
  }
  // Joins the logged calls with a trailing semicolon each, giving text like "start;stop;".
  std::string calls() const {
    std::ifstream in(log_path);
    std::string all, line;
    while (std::getline(in, line)) all += line + ";";
    return all;
  }
  // The library's one capture fails after it ran, and the restart's start of it holds its ready
  // report: the restart waits with the capture started.
  void restart_holding_the_capture() {
    install(FIXTURE_FULL);
    ::setenv("QFX_START_MODE", "shared", 1);
    ::setenv("QFX_HOLD_READY", "2", 1);
    capture_settings().first_restart_delay = 50ms;
    ASSERT_TRUE(start("system").ok);
    ASSERT_TRUE(eventually([&] { return pcm_events(*app) > 0; }));
    fixture_call(lib_path, "qfx_end_capture");
    ASSERT_TRUE(eventually([&] { return calls() == "start;stop;start;"; })) << calls();
  }
  std::filesystem::path lib_path;
  std::filesystem::path log_path;
};

// Each newly created candidate wins over the earlier ones, which gives the search order from last
// tried to first: resources/bin, beside the executable (a symlink counts),
// ../lib/quorix-translator beside it, then the development folder. A directory named like the
// library at the resources root is no candidate.
TEST_F(LibraryTest, CandidatePlacesInOrder) {
  const std::string file = kSystemAudioLibraryFile;
  EXPECT_FALSE(find_system_audio_library(*app));
  std::filesystem::create_directories(app->resources / file);  // a folder is no candidate
  std::filesystem::create_directories(root / "dev" / "bin");
  { std::ofstream(root / "dev" / "bin" / file) << "x"; }
  EXPECT_FALSE(find_system_audio_library(*app)) << "the development folder is empty by default";
  capture_settings().development_search_folder = root / "dev";
  EXPECT_EQ(*find_system_audio_library(*app), root / "dev" / "bin" / file);
  std::filesystem::create_directories(app->executable / "../lib/quorix-translator");
  { std::ofstream(app->executable / "../lib/quorix-translator" / file) << "x"; }
  EXPECT_EQ(*find_system_audio_library(*app), app->executable / "../lib/quorix-translator" / file);
  std::filesystem::create_symlink(root / "dev" / "bin" / file, app->executable / file);
  EXPECT_EQ(*find_system_audio_library(*app), app->executable / file);
  std::filesystem::create_directories(app->resources / "bin");
  { std::ofstream(app->resources / "bin" / file) << "x"; }
  EXPECT_EQ(*find_system_audio_library(*app), app->resources / "bin" / file);
  // The development folder is a global setting, so it is cleared for later tests.
  capture_settings().development_search_folder.clear();
}

// "permission" and "denied" match in any case, as "Access DENIED" and "no Permission" show. "TCC"
// matches uppercase but not "tcc". Anything else, including the empty message, is classified
// UNAVAILABLE with the message kept after the colon.
TEST(ScreenCaptureErrors, ClassifiedByWord) {
  const struct {
    std::string message, result;
  } cases[] = {
      {"screen_capture_permission_denied", "SCREEN_CAPTURE_PERMISSION_DENIED:screen_capture_permission_denied"},
      {"shareable_content_failed:The user declined TCCs",
       "SCREEN_CAPTURE_PERMISSION_DENIED:shareable_content_failed:The user declined TCCs"},
      {"Access DENIED", "SCREEN_CAPTURE_PERMISSION_DENIED:Access DENIED"},
      {"no Permission", "SCREEN_CAPTURE_PERMISSION_DENIED:no Permission"},
      {"screencapturekit_audio_requires_macos_13",
       "SCREEN_CAPTURE_UNAVAILABLE:screencapturekit_audio_requires_macos_13"},
      {"tcc lower only", "SCREEN_CAPTURE_UNAVAILABLE:tcc lower only"},
      {"", "SCREEN_CAPTURE_UNAVAILABLE:"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_screen_capture_error(c.message), c.result);
}

// Each row sets the fixture's status answer and, when a request is made, its request answer.
// Status "1" passes with no request. "0" and "-1" fail without a request, the latter naming the
// unknown value. Status "2" leads to a request whose answer decides the result.
TEST_F(LibraryTest, MicrophonePermissionAnswers) {
  install(FIXTURE_FULL);
  const struct {
    const char* status;
    const char* request;
    std::optional<std::string> result;
    const char* calls;
  } cases[] = {
      {"1", "0", std::nullopt, "status;"},
      {"0", "1", "AUDIO_PERMISSION_DENIED:microphone_access_denied", "status;"},
      {"-1", "1", "AUDIO_PERMISSION_DENIED:microphone_unknown_authorization_status:-1", "status;"},
      {"2", "0", "AUDIO_PERMISSION_DENIED:microphone_access_denied", "status;request;"},
      {"2", "1", std::nullopt, "status;request;"},
      {"2", "-1", "AUDIO_PERMISSION_DENIED:microphone_request_unknown_status:-1", "status;request;"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log_path);
    ::setenv("QFX_MIC_STATUS", c.status, 1);
    ::setenv("QFX_MIC_REQUEST", c.request, 1);
    EXPECT_EQ(check_microphone_permission(*app), c.result) << c.status << "/" << c.request;
    EXPECT_EQ(calls(), c.calls);
    // The library is opened for each check and closed before the check returns.
    EXPECT_FALSE(loaded()) << "the check closes the library again";
  }
}

// The capture-only fixture lacks the status symbol, so the dlsym failure names it. The status-only
// fixture with status "2" needs the request symbol, which it also lacks. A file that is not a
// library gives a dlopen failure naming its path.
TEST_F(LibraryTest, MicrophonePermissionLibraryFaults) {
  install(FIXTURE_CAPTURE_ONLY);
  auto r = check_microphone_permission(*app);
  ASSERT_TRUE(r);
  EXPECT_TRUE(
      r->starts_with("AUDIO_PERMISSION_DENIED:permission_helper_symbol_failed:SCREEN_CAPTURE_UNAVAILABLE:"
                     "dlsym_failed:"))
      << *r;
  EXPECT_NE(r->find("quorix_microphone_authorization_status"), std::string::npos) << *r;

  install(FIXTURE_STATUS_ONLY);
  ::setenv("QFX_MIC_STATUS", "2", 1);
  r = check_microphone_permission(*app);
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("quorix_request_microphone_access"), std::string::npos) << *r;
  EXPECT_FALSE(loaded());

  { std::ofstream(lib_path, std::ios::trunc) << "not a library"; }
  r = check_microphone_permission(*app);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->starts_with("AUDIO_PERMISSION_DENIED:permission_helper_dlopen_failed:" + lib_path.string())) << *r;

  // A refused permission ends the start before any device is touched.
  install(FIXTURE_FULL);
  ::setenv("QFX_MIC_STATUS", "0", 1);
  auto mic = host->add({"Mic"});
  host->set_default(mic);
  EXPECT_EQ(start("mic").value, "AUDIO_PERMISSION_DENIED:microphone_access_denied");
  // The refusal happens before any stream is opened on the default microphone.
  EXPECT_TRUE(mic->streams().empty());
  ::setenv("QFX_MIC_STATUS", "1", 1);
  EXPECT_TRUE(start("mic").ok);
}

// In audio mode, the first buffer carries only levels and yields just a 64-sample waveform. Each
// buffer after it yields a PCM event followed by a waveform. The stop logs its call and unloads
// the library.
TEST_F(LibraryTest, InProcessCaptureEmitsPcmThenWaveformAndUnloadsOnStop) {
  install(FIXTURE_FULL);
  ::setenv("QFX_START_MODE", "audio", 1);
  const auto a = start("system");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_TRUE(lines.has_out("Using in-process macOS system audio library: " + lib_path.string()));
  EXPECT_TRUE(lines.err().empty());
  ASSERT_TRUE(app->wait_for_events(5));
  EXPECT_TRUE(loaded());
  EXPECT_TRUE(stop("system").ok);
  EXPECT_EQ(calls(), "start;stop;");
  EXPECT_FALSE(loaded());
  EXPECT_FALSE(status()["system_capturing"].get<bool>());

  const auto ev = app->events();
  // The levels-only buffer gives just a waveform; every other buffer gives PCM, then levels.
  EXPECT_EQ(ev[0].first, "audio_waveform");
  EXPECT_EQ(ev[0].second["samples"].size(), 64u);
  EXPECT_EQ(ev[1].first, "audio_pcm_base64");
  EXPECT_EQ(ev[1].second.dump(), R"({"channel":"system","data":"AAABAAIA"})");
  EXPECT_EQ(ev[2].first, "audio_waveform");
  EXPECT_EQ(ev[2].second["channel"], "system");
  // No event may arrive in the 30 ms after the stop has returned.
  const auto settled = app->events().size();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(app->events().size(), settled);
}

// A permission refusal from the library ends the chain. No fallback is logged, and the capture is
// stopped and unloaded.
TEST_F(LibraryTest, RefusedScreenRecordingEndsTheChain) {
  install(FIXTURE_FULL);
  ::setenv("QFX_START_MODE", "error", 1);
  ::setenv("QFX_ERROR", "screen_capture_permission_denied", 1);
  write_executable(app->resources / "quorix-system-audio-helper", "#!/bin/sh\necho started > helper-ran\n");
  const auto a = start("system");
  EXPECT_EQ(a.value, "SCREEN_CAPTURE_PERMISSION_DENIED:screen_capture_permission_denied");
  EXPECT_TRUE(lines.err().empty()) << "no fallback is tried";
  EXPECT_TRUE(lines.has_out(
      "macOS in-process system audio error: SCREEN_CAPTURE_PERMISSION_DENIED:screen_capture_permission_denied"));
  EXPECT_EQ(calls(), "start;stop;");
  EXPECT_FALSE(loaded());
  EXPECT_FALSE(status()["system_capturing"].get<bool>());
}

// Each row is a different library-step failure. Every one falls through to the helper, which fails
// here too, so the start fails with kNoPythonPrefix. The first stderr line names the library
// failure. Its 100 ms wait only matters for the row that never reports.
TEST_F(LibraryTest, LibraryStepFailuresFallThroughToTheHelper) {
  const struct {
    const char* fixture;
    const char* mode;
    const char* error;
    const char* start_result;
    std::string text;
  } cases[] = {
      {FIXTURE_FULL, "error", nullptr, "0", "SCREEN_CAPTURE_UNAVAILABLE:unknown"},
      {FIXTURE_FULL, "error", "screencapturekit_audio_requires_macos_13", "0",
       "SCREEN_CAPTURE_UNAVAILABLE:screencapturekit_audio_requires_macos_13"},
      {FIXTURE_FULL, "ready", nullptr, "3", "SCREEN_CAPTURE_UNAVAILABLE:start_returned:3"},
      {FIXTURE_FULL, "none", nullptr, "0",
       "SCREEN_CAPTURE_UNAVAILABLE:in_process_ready_timeout:timed out waiting on channel"},
      {FIXTURE_STATUS_ONLY, "ready", nullptr, "0", "SCREEN_CAPTURE_UNAVAILABLE:dlsym_failed:"},
  };
  capture_settings().in_process_ready_wait = 100ms;
  for (const auto& c : cases) {
    install(c.fixture);
    ::setenv("QFX_START_MODE", c.mode, 1);
    ::setenv("QFX_START_RESULT", c.start_result, 1);
    if (c.error)
      ::setenv("QFX_ERROR", c.error, 1);
    else
      ::unsetenv("QFX_ERROR");
    // Collects only the lines printed during this case, not the whole test's.
    LineCapture watch;
    const auto a = start("system");
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.value.get<std::string>().starts_with(kNoPythonPrefix())) << a.value;
    const auto err = watch.err();
    ASSERT_FALSE(err.empty());
    EXPECT_TRUE(
        err[0].starts_with("macOS in-process ScreenCaptureKit system audio failed, falling back to helper: " + c.text))
        << err[0];
    EXPECT_FALSE(loaded()) << c.text;
  }
  { std::ofstream(lib_path, std::ios::trunc) << "junk"; }
  LineCapture watch;
  start("system");
  EXPECT_TRUE(
      watch.err()[0].starts_with("macOS in-process ScreenCaptureKit system audio failed, falling back to helper: "
                                 "SCREEN_CAPTURE_UNAVAILABLE:dlopen_failed:"));
}

TEST_F(LibraryTest, LateReadyIsIgnoredAfterTheTimeout) {
  install(FIXTURE_FULL);
  ::setenv("QFX_START_MODE", "late", 1);
  capture_settings().in_process_ready_wait = 50ms;
  // With a 50 ms wait, a ready report that arrives later is ignored. The start fails as a timeout
  // and still stops and unloads the capture.
  auto r = start_in_process_capture(*app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SCREEN_CAPTURE_UNAVAILABLE:in_process_ready_timeout:timed out waiting on channel");
  EXPECT_EQ(calls(), "start;stop;");
  EXPECT_FALSE(loaded());
}

// A second report after ready is logged as an error and changes nothing. An event kind the code
// doesn't know is printed by number and emits nothing.
TEST_F(LibraryTest, OnlyTheFirstReportCountsAndUnknownKindsArePrinted) {
  install(FIXTURE_FULL);
  ::setenv("QFX_START_MODE", "ready_twice", 1);
  EXPECT_TRUE(start("system").ok);
  EXPECT_TRUE(lines.has_out("macOS in-process system audio error: SCREEN_CAPTURE_UNAVAILABLE:stream_stopped:late"));
  EXPECT_TRUE(status()["system_capturing"].get<bool>()) << "an error after ready changes nothing";
  EXPECT_TRUE(stop("system").ok);

  ::setenv("QFX_START_MODE", "kind5", 1);
  EXPECT_TRUE(start("system").ok);
  EXPECT_TRUE(lines.has_out("Unknown macOS in-process system audio event: 5"));
  EXPECT_TRUE(stop("system").ok);
  EXPECT_TRUE(app->events().empty());
}

// The fixture's stop reports a timeout. The library is then left loaded, because its callback may
// still fire, and the stop still ends the channel's capturing.
TEST_F(LibraryTest, StopThatTimesOutKeepsTheLibraryAndIgnoresLateCallbacks) {
  install(FIXTURE_FULL);
  ::setenv("QFX_START_MODE", "ready", 1);
  ::setenv("QFX_STOP_RESULT", "1", 1);
  ASSERT_TRUE(start("system").ok);
  EXPECT_TRUE(stop("system").ok);
  EXPECT_TRUE(lines.has_err("macOS in-process system audio stop timed out; preserving callback resources"));
  EXPECT_FALSE(status()["system_capturing"].get<bool>());
  // The late callback fires into the kept library but must not produce any event.
  std::this_thread::sleep_for(100ms);  // the fixture's late callback fires 30 ms after the stop
  EXPECT_TRUE(loaded());
  EXPECT_TRUE(app->events().empty());
}

// A way that fails and ends before the way that works must not make the working one look dead: it is
// started once and then left running.
TEST_F(LibraryTest, FailedWayBeforeTheWorkingOneNeverRestartsIt) {
  const auto helper = app->resources / "bin" / "quorix-system-audio-helper";
  const struct {
    const char* name;
    bool library;  // fails with an error before ready
    std::string helper_body;
    bool loopback;
  } cases[] = {
      {"library error, working helper", true,
       "echo run >> \"$0.runs\"\nprintf '{\"event\":\"ready\"}\\n'\nexec /bin/sleep 30\n", false},
      {"no library, failing helper, working loopback", false,
       "echo run >> \"$0.runs\"\nprintf '{\"event\":\"error\",\"error\":\"no_display\"}\\n'\nexit 1\n", true},
  };
  ::setenv("QFX_START_MODE", "error", 1);
  ::setenv("QFX_ERROR", "stream_failed", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(app->resources / kSystemAudioLibraryFile);
    if (c.library) install(FIXTURE_FULL);
    write_executable(helper, "#!/bin/sh\n" + c.helper_body);
    std::filesystem::remove(helper.string() + ".runs");
    std::shared_ptr<audio_input::FakeDevice> loopback;
    if (c.loopback) loopback = host->add({"BlackHole 2ch", true, {2, 48000, audio_input::SampleFormat::F32}});
    LineCapture watch;
    // The 2 s sleep covers a watch firing at once plus a first attempt half a second later.
    ASSERT_TRUE(start("system").ok);
    // A watch of the failed way would fire at once and its first attempt follow half a second later.
    std::this_thread::sleep_for(2s);
    for (const auto& line : watch.err()) {
      EXPECT_EQ(line.find("starting it again"), std::string::npos) << line;
      EXPECT_EQ(line.find("restart attempt"), std::string::npos) << line;
    }
    // The helper ran once: in the first row it is the working way, and in the second it is the
    // failed one.
    EXPECT_EQ(line_count(helper.string() + ".runs"), 1);
    if (loopback) {
      ASSERT_EQ(loopback->streams().size(), 1u);
      EXPECT_TRUE(loopback->streams()[0]->playing());
    }
    EXPECT_TRUE(stop("system").ok);
  }
}

// Quitting while a restart waits for a ready report that never comes ends the wait at once, and the
// child being started goes with it.
TEST_F(LibraryTest, QuitDuringARestartAttemptEndsItAtOnce) {
  // Only a stop that wakes the wait ends it well inside this, however slow the machine.
  constexpr auto kReadyWait = 120s;
  capture_settings().in_process_ready_wait = kReadyWait;
  capture_settings().helper_ready_wait = kReadyWait;
  capture_settings().first_restart_delay = 50ms;
  const auto helper = app->resources / "bin" / "quorix-system-audio-helper";
  const auto pids = helper.string() + ".pids";
  // Runs once through the helper and once through the library, each ending with a restart blocked
  // on a ready report.
  for (const bool library : {false, true}) {
    SCOPED_TRACE(library ? "library" : "helper");
    std::filesystem::remove(log_path);
    if (library) {
      std::filesystem::remove(helper);
      ASSERT_NO_FATAL_FAILURE(restart_holding_the_capture());
    } else {
      // Ready on its first run only: it ends at once, and the run that replaces it never reports.
      write_executable(helper, R"sh(#!/bin/sh
echo $$ >> "$0.pids"
[ "$(/usr/bin/wc -l < "$0.pids")" -eq 1 ] && { printf '{"event":"ready"}\n'; exit 0; }
exec /bin/sleep 30
)sh");
    }
    if (!library) {
      ASSERT_TRUE(start("system").ok);
      ASSERT_TRUE(eventually([&] { return line_count(pids) == 2; }));
    }
    const auto begun = std::chrono::steady_clock::now();
    // Quitting stops every channel, including the restart that is waiting.
    stop_all_capture();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, kReadyWait / 2);
    if (library) {
      // The held restart's capture was stopped as well, giving the second stop in the log.
      EXPECT_EQ(calls(), "start;stop;start;stop;");
    } else {
      std::ifstream in(pids);
      pid_t first = 0, waiting = 0;
      in >> first >> waiting;
      ASSERT_GT(waiting, 0);
      // The second process id belongs to the run that never reported. It no longer answers signal
      // 0, so it was killed and reaped.
      EXPECT_NE(::kill(waiting, 0), 0) << "the child being started is gone and reaped";
    }
    EXPECT_FALSE(status()["system_capturing"].get<bool>());
  }
}

// A helper that reports ready on its first run only and ends at once; the run that replaces it never
// reports. Each run appends its process id to the file beside it.
std::filesystem::path never_ready_after_first_run(const std::filesystem::path& resources) {
  // The second run sleeps 600 s, longer than any test bound, so only a stop ends it.
  const auto helper = resources / "bin" / "quorix-system-audio-helper";
  write_executable(helper, R"sh(#!/bin/sh
echo $$ >> "$0.pids"
[ "$(/usr/bin/wc -l < "$0.pids")" -eq 1 ] && { printf '{"event":"ready"}\n'; exit 0; }
exec /bin/sleep 600
)sh");
  return helper.string() + ".pids";
}

// The process id on this line of a file of process ids, or 0.
pid_t pid_on_line(const std::filesystem::path& file, int line) {
  std::ifstream in(file);
  pid_t pid = 0;
  for (int i = 0; i < line && in >> pid; ++i) {
  }
  return in ? pid : 0;
}

// The system channel's stop ends a restart that waits for a ready report: with waits far longer than
// the test's bounds, only that cancellation ends the attempt, whose child or capture then goes.
TEST_F(LibraryTest, SystemStopEndsARestartAttemptThatWaitsForReady) {
  capture_settings().in_process_ready_wait = 600000ms;
  capture_settings().helper_ready_wait = 600000ms;
  capture_settings().first_restart_delay = 50ms;
  for (const bool library : {false, true}) {
    SCOPED_TRACE(library ? "library" : "helper");
    std::filesystem::remove(log_path);
    std::filesystem::path pids;
    if (library) {
      std::filesystem::remove(app->resources / "bin" / "quorix-system-audio-helper");
      ASSERT_NO_FATAL_FAILURE(restart_holding_the_capture());
    } else {
      pids = never_ready_after_first_run(app->resources);
      ASSERT_TRUE(start("system").ok);
      ASSERT_TRUE(eventually([&] { return line_count(pids) == 2; }));
    }
    ASSERT_TRUE(stop("system").ok);
    if (library) {
      EXPECT_TRUE(eventually([&] { return calls() == "start;stop;start;stop;"; }, 30000ms)) << calls();
      EXPECT_TRUE(eventually([&] { return !loaded(); }, 30000ms));
    } else {
      const pid_t waiting = pid_on_line(pids, 2);
      ASSERT_GT(waiting, 0);
      EXPECT_TRUE(eventually([&] { return ::kill(waiting, 0) != 0; }, 30000ms)) << "the child being started is reaped";
      // The file staying at two ids shows the stop allowed no further attempt.
      EXPECT_EQ(line_count(pids), 2) << "no further attempt";
    }
    EXPECT_FALSE(status()["system_capturing"].get<bool>());
    EXPECT_FALSE(lines.has_err("system capture restart attempt 1 worked"));
    // A stop that missed the attempt would leave it waiting 600 s, which this quit ends before the
    // next case.
    stop_all_capture();  // should the stop have missed it, the next case must not wait for that attempt
  }
}

// A start whose wait for the ready report is cancelled says so, not that the wait ran out.
TEST_F(LibraryTest, ACancelledStartSaysItWasCancelled) {
  capture_settings().in_process_ready_wait = 600000ms;
  capture_settings().helper_ready_wait = 600000ms;
  for (const bool library : {false, true}) {
    SCOPED_TRACE(library ? "library" : "helper");
    std::filesystem::remove(log_path);
    std::stop_source cancel;
    std::future<std::string> failure;
    if (library) {
      install(FIXTURE_FULL);
      ::setenv("QFX_START_MODE", "shared", 1);
      ::setenv("QFX_HOLD_READY", "1", 1);
      // The start runs on another thread because it blocks until ready, timeout or cancellation.
      failure = std::async(std::launch::async, [&] {
        auto r = start_in_process_capture(*app, nullptr, cancel.get_token());
        return r ? std::string("<started>") : r.error();
      });
      // The logged start call shows the library's start has begun and its ready report is held.
      ASSERT_TRUE(eventually([&] { return calls() == "start;"; })) << calls();
    } else {
      const auto helper = app->resources / "bin" / "quorix-system-audio-helper";
      write_executable(helper, "#!/bin/sh\necho $$ >> \"$0.pids\"\nexec /bin/sleep 600\n");
      failure = std::async(std::launch::async, [&] {
        auto r = start_system_audio_helper(*app, nullptr, cancel.get_token());
        return r ? std::string("<started>") : r.error();
      });
      ASSERT_TRUE(eventually([&] { return line_count(helper.string() + ".pids") == 1; }));
    }
    cancel.request_stop();
    // The future must resolve within 30 s, far inside the 600 s wait, so only the cancellation can
    // have ended it.
    ASSERT_EQ(failure.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(failure.get(), library ? "SCREEN_CAPTURE_UNAVAILABLE:in_process_start_cancelled"
                                     : "SCREEN_CAPTURE_UNAVAILABLE:start_cancelled");
  }
}

// The library has one capture for the process: while a restart holds it, waiting for its ready
// report, a stop and a start of the channel must still end with a capture that delivers audio.
TEST_F(LibraryTest, StopAndStartDuringARestartEndWithACaptureThatDelivers) {
  // A stop and start while a restart holds the library's single capture must still end with audio
  // flowing. Ten more PCM events than before shows the new capture delivers.
  ASSERT_NO_FATAL_FAILURE(restart_holding_the_capture());
  ASSERT_TRUE(stop("system").ok);
  ASSERT_TRUE(start("system").ok);
  const auto before = pcm_events(*app);
  EXPECT_TRUE(eventually([&] { return pcm_events(*app) > before + 10; })) << calls();
  EXPECT_TRUE(status()["system_capturing"].get<bool>());
  EXPECT_TRUE(stop("system").ok);
  // Once stopped, every capture, including the held restart's, has released the library.
  EXPECT_TRUE(eventually([&] { return !loaded(); })) << "every capture was stopped";
}

// A restart whose source became ready only just before a stop of its channel closes it, and never
// puts it in the record.
TEST_F(LibraryTest, RestartedSourceIsClosedWhenItsChannelWasStoppedMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(restart_holding_the_capture());
  {
    // Holding the capture state lock while the ready report is released means the restart has its
    // source but can't record it yet. The channel is then stopped under the same lock, so the
    // restart finds the channel stopped and must close the source.
    auto locked = capture_state();
    // Ready while the record is held: the restart has its source and waits to put it in.
    fixture_call(lib_path, "qfx_release_ready");
    stop_system_audio(locked.state);
  }
  EXPECT_TRUE(eventually([&] { return calls() == "start;stop;start;stop;"; })) << calls();
  EXPECT_FALSE(status()["system_capturing"].get<bool>());
  // The restart never logs success, because its source was closed instead of recorded.
  EXPECT_FALSE(lines.has_err("system capture restart attempt 1 worked"));
  EXPECT_TRUE(eventually([&] { return !loaded(); }));
}

// Two calls, one with a sample buffer and one with a text, both with null user data, must return
// without emitting anything or crashing.
TEST(InProcessCallback, NullUserDataDoesNothing) {
  const std::int16_t pcm[1] = {1};
  system_audio_callback(1, pcm, 1, nullptr, 0, nullptr, nullptr);
  system_audio_callback(2, nullptr, 0, nullptr, 0, "x", nullptr);
}

}  // namespace
}  // namespace quorix::audio
