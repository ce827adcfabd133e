/*
 * Drives the capture commands through the CaptureTest fixture. The fixture supplies a fake audio
 * host whose devices keep every stream built on them, an app that records emitted events, and
 * captured output and error lines. Each test adds fake devices and calls start, stop or status for
 * the "mic" or "system" channel. It then checks the reply text, whether streams play or are
 * released, the events a pushed buffer yields and the logged lines. Free-standing tests cover
 * error classification, loopback name matching, the device listing and the command table rows.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/capture_state.hpp"
#include "audio/devices.hpp"
#include "capture_fixture.hpp"
#include "main/dispatcher.hpp"

namespace quorix::audio {
namespace {

using audio_input::FakeDeviceSetup;
using audio_input::SampleFormat;
using testing::CaptureTest;
using testing::run_command;

// Helper failure text that the system channel reports first; the fallback cases expect it joined
// before "; fallback:" and the virtual-input error.
const char* kNoPython = "SCREEN_CAPTURE_UNAVAILABLE:No such file or directory";

TEST_F(CaptureTest, FirstStatusIsIdleAndUnknownChannelsChangeNothing) {
  EXPECT_EQ(status().dump(), R"({"mic_capturing":false,"system_capturing":false})");
  // A default microphone exists, so any rejection below can only come from the channel name.
  host->set_default(host->add({"Mic", true, {1, 16000, SampleFormat::I16}}));
  // Names must match exactly: wrong case, a trailing space and the empty name all fail, and the
  // reply echoes the name as given.
  for (const std::string channel : {"Mic", "mic ", "", "SYSTEM"}) {
    const auto started = start(channel);
    EXPECT_FALSE(started.ok);
    EXPECT_EQ(started.value, "UNKNOWN_CHANNEL:" + channel);
    const auto stopped = stop(channel);
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.value, "UNKNOWN_CHANNEL:" + channel);
  }
  EXPECT_EQ(status().dump(), R"({"mic_capturing":false,"system_capturing":false})");
  // Nothing reached the output lines, so a rejected name stops before the permission helper lookup
  // that logs there.
  EXPECT_TRUE(lines.out().empty());
}

TEST_F(CaptureTest, MissingChannelArgumentIsRejectedBeforeAnythingRuns) {
  // An empty argument object has no channel, and the error must name the missing field.
  const auto a = run_command(&start_audio_capture, *app, Json::object(), "start_audio_capture");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.value.get<std::string>().find("channel"), std::string::npos);
}

TEST_F(CaptureTest, StopOfIdleChannelsResolves) {
  // Stopping a channel that never started still succeeds with the usual stopped reply.
  EXPECT_EQ(stop("system").value, "system 音频采集已停止");
  EXPECT_EQ(stop("mic").value, "mic 音频采集已停止");
  EXPECT_FALSE(status()["system_capturing"].get<bool>());
}

TEST_F(CaptureTest, MicrophoneRunsInItsOwnConfigurationUntilStopped) {
  auto mic = host->add({"USB Mic", true, {2, 48000, SampleFormat::F32}});
  host->set_default(mic);
  const auto a = start("mic");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, "mic 音频采集已启动");
  EXPECT_TRUE(lines.has_out("macOS microphone permission helper library not found; falling back to FakeAudio"));
  // Exactly one stream, opened in the device's own two channels at 48000 Hz rather than a
  // converted format.
  ASSERT_EQ(mic->streams().size(), 1u);
  auto stream = mic->streams()[0];
  EXPECT_EQ(stream->config.channels, 2);
  EXPECT_EQ(stream->config.sample_rate, 48000u);
  EXPECT_TRUE(stream->playing());

  // 960 stereo frames at 48000 Hz are 20 ms; downmixed to mono and resampled to 16000 Hz they give
  // 960 / 3 = 320 samples.
  std::vector<float> buffer(960 * 2, 0.5f);
  ASSERT_TRUE(stream->push(std::span<const float>(buffer)));
  auto ev = app->events();
  // One push yields two events, the waveform first and then the Base64 PCM.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].first, "audio_waveform");
  EXPECT_EQ(ev[0].second["channel"], "mic");
  EXPECT_EQ(ev[0].second["samples"].size(), 320u);
  EXPECT_EQ(ev[1].first, "audio_pcm_base64");

  // A second start while capturing does nothing; a stream error leaves the channel capturing.
  EXPECT_EQ(start("mic").value, "mic 音频采集已启动");
  // The repeated start builds no second stream and does not log the permission message again.
  EXPECT_EQ(mic->streams().size(), 1u);
  EXPECT_EQ(lines.out().size(), 1u);
  ASSERT_TRUE(stream->fail("device unplugged"));
  EXPECT_TRUE(lines.has_err("麦克风流错误: device unplugged"));
  EXPECT_TRUE(status()["mic_capturing"].get<bool>());

  EXPECT_EQ(stop("mic").value, "mic 音频采集已停止");
  EXPECT_TRUE(stream->released());
  // After stop the released stream refuses buffers, and no further events appear.
  EXPECT_FALSE(stream->push(std::span<const float>(buffer)));
  EXPECT_EQ(app->events().size(), 2u);
  EXPECT_FALSE(status()["mic_capturing"].get<bool>());
}

// A stream that fails is released and the default device's stream built again in place; the
// channel counts as capturing all along and its audio flows from the new stream.
TEST_F(CaptureTest, MicrophoneStreamThatFailsIsBuiltAgainInPlace) {
  auto mic = host->add({"USB Mic", true, {1, 16000, SampleFormat::I16}});
  host->set_default(mic);
  ASSERT_TRUE(start("mic").ok);
  auto first = mic->streams().at(0);
  ASSERT_TRUE(first->fail("server connection lost"));
  // The rebuild runs off the calling thread, so poll every 20 ms for up to 10 s for the second
  // stream.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (mic->streams().size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(mic->streams().size(), 2u) << "no new stream";
  EXPECT_TRUE(first->released());
  auto second = mic->streams()[1];
  EXPECT_TRUE(second->playing());
  EXPECT_TRUE(status()["mic_capturing"].get<bool>());
  ASSERT_TRUE(lines.wait_err("mic capture restart attempt 1 worked"));
  // 320 mono 16-bit samples at 16000 Hz need no conversion; the two events counted next come only
  // from the new stream, since the first never received audio.
  const std::vector<std::int16_t> buffer(320, 1000);
  ASSERT_TRUE(second->push(std::span<const std::int16_t>(buffer)));
  ASSERT_EQ(app->events().size(), 2u);
  EXPECT_EQ(app->events()[1].second["channel"], "mic");
  EXPECT_TRUE(stop("mic").ok);
  EXPECT_TRUE(second->released());
}

TEST_F(CaptureTest, UnsignedMicrophoneIsCentredAt32768) {
  // The device's own format is unsigned 16-bit, so its stream takes uint16_t buffers.
  auto mic = host->add({"Old Mic", true, {1, 16000, SampleFormat::U16}});
  host->set_default(mic);
  ASSERT_TRUE(start("mic").ok);
  const std::vector<std::uint16_t> buffer = {32768, 32769, 0};
  ASSERT_TRUE(mic->streams()[0]->push(std::span<const std::uint16_t>(buffer)));
  const auto ev = app->events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].second["data"], "AAABAACA");  // 0, 1, -32768
}

TEST_F(CaptureTest, MicrophoneFailuresInTheirOrderStoreNothing) {
  // By how the cases use them, the setup fields are: name, input flag, config, then a config
  // error, a build error and a play error. The cases run in that order of stage, and the I32 case
  // shows the format is refused before its build error can appear.
  const struct {
    FakeDeviceSetup setup;
    std::string text;
  } cases[] = {
      {{"m", true, {1, 16000, SampleFormat::I16}, "Device or resource busy"},
       "AUDIO_DEVICE_BUSY:Device or resource busy"},
      {{"m", true, {1, 16000, SampleFormat::I16}, "no config"}, "MIC_DEFAULT_INPUT_CONFIG_FAILED:no config"},
      {{"m", true, {1, 16000, SampleFormat::I32}, std::nullopt, "never built"}, "UNSUPPORTED_SAMPLE_FORMAT"},
      {{"m", true, {1, 16000, SampleFormat::I16}, std::nullopt, "Access denied"},
       "AUDIO_PERMISSION_DENIED:Access denied"},
      {{"m", true, {1, 16000, SampleFormat::I16}, std::nullopt, "bad format"},
       "MIC_BUILD_INPUT_STREAM_FAILED:bad format"},
      {{"m", true, {1, 16000, SampleFormat::I16}, std::nullopt, std::nullopt, "cork failed"},
       "MIC_STREAM_PLAY_FAILED:cork failed"},
  };
  // With no device at all, the microphone start fails before any stage runs.
  EXPECT_EQ(start("mic").value, "MIC_DEVICE_NOT_FOUND");
  for (const auto& c : cases) {
    // Each device joins the same host and becomes its default, so only the newest one is tried.
    auto device = host->add(c.setup);
    host->set_default(device);
    const auto a = start("mic");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.text);
    EXPECT_FALSE(status()["mic_capturing"].get<bool>());
    // Whatever stream a failing stage built is released before the error returns.
    for (const auto& s : device->streams()) EXPECT_TRUE(s->released()) << c.text;
  }
}

TEST(Classify, DeviceErrorsByWordInOrder) {
  const struct {
    std::string error, result;
  } cases[] = {
      {"Device BUSY", "AUDIO_DEVICE_BUSY:Device BUSY"},
      {"denied because busy", "AUDIO_PERMISSION_DENIED:denied because busy"},
      {"Not Authorized", "AUDIO_PERMISSION_DENIED:Not Authorized"},
      {"held in exclusive mode", "AUDIO_DEVICE_BUSY:held in exclusive mode"},
      {"timeout", "CODE:timeout"},
      {"", "CODE:"},
      {"PERMİSSİON", "CODE:PERMİSSİON"},
  };
  // Unmatched text, the empty string included, comes back as the code, a colon and the text.
  for (const auto& c : cases) EXPECT_EQ(classify_audio_device_error("CODE", c.error), c.result);
}

// Microphones keep enumeration order and duplicates, leaving out the device added with false and
// the nameless one. System audio takes the loopback-named inputs plus the ScreenCaptureKit entry,
// drops the duplicate and sorts by byte value. Uppercase B and L therefore precede lowercase l, m
// and v, and "VB-Audio Virtual Cable" is not loopback-named.
TEST_F(CaptureTest, DeviceListKeepsOrderAndSortsLoopbacksBytewise) {
  host->add({"Built-in Microphone"});
  host->add({"Speakers", false});
  host->add({std::nullopt});
  host->add({"virtual audio cable"});
  host->add({"BlackHole 2ch"});
  host->add({"loopback one"});
  host->add({"VB-Audio Virtual Cable"});
  host->add({"BlackHole 2ch"});
  host->add({"LOOPBACK"});
  const auto a = run_command(&get_audio_devices, *app);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value.dump(),
            R"j({"microphones":["Built-in Microphone","virtual audio cable","BlackHole 2ch","loopback one",)j"
            R"j("VB-Audio Virtual Cable","BlackHole 2ch","LOOPBACK"],"system_audio":["BlackHole 2ch","LOOPBACK",)j"
            R"j("loopback one","macOS System Audio (ScreenCaptureKit)","virtual audio cable"]})j");
}

TEST_F(CaptureTest, DeviceEnumerationFailureStillResolves) {
  // The listing still resolves when enumeration fails, with no microphones and only the
  // ScreenCaptureKit entry, and the classified error is logged.
  host->set_enumeration_error("Connection refused");
  const auto a = run_command(&get_audio_devices, *app);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value.dump(), R"j({"microphones":[],"system_audio":["macOS System Audio (ScreenCaptureKit)"]})j");
  EXPECT_TRUE(lines.has_err("macOS 输入音频设备枚举失败: AUDIO_DEVICE_ENUMERATION_FAILED:Connection refused"));
}

TEST(LoopbackNames, SevenMarksAsciiCaseOnly) {
  for (const char* yes : {"BlackHole 16ch", "My LOOPBACK", "Soundflower (2ch)", "VB-Cable", "vb audio x",
                          "Virtual Audio Device", "Audio Hijack"}) {
    EXPECT_TRUE(is_virtual_loopback_device(yes)) << yes;
  }
  // Non-ASCII letters and split words do not match, nor does this cable name despite its parts.
  for (const char* no : {"VB-Audio Virtual Cable", "Built-in", "blackhöle", "Loop back"}) {
    EXPECT_FALSE(is_virtual_loopback_device(no)) << no;
  }
}

// Neither library nor helper is present: the last resort records the first loopback input.
TEST_F(CaptureTest, VirtualInputTakesTheFirstLoopbackInEnumerationOrder) {
  // Not an input, so skipped although it comes first and is loopback-named.
  host->add({"Loopback Out", false, {2, 48000, SampleFormat::F32}});
  host->add({"Mic", true, {1, 16000, SampleFormat::I16}});
  // The first loopback-named input in enumeration order is chosen, and the later one gets no
  // stream.
  auto second = host->add({"Loopback Audio", true, {2, 48000, SampleFormat::F32}});
  auto third = host->add({"BlackHole 2ch", true, {2, 48000, SampleFormat::F32}});
  const auto a = start("system");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, "system 音频采集已启动");
  // The in-process library and then the helper each log their failure before the virtual input is
  // tried.
  EXPECT_TRUE(
      lines.has_err("macOS in-process ScreenCaptureKit system audio failed, falling back to helper: "
                    "SCREEN_CAPTURE_UNAVAILABLE:in_process_library_not_found"));
  EXPECT_TRUE(lines.has_err(std::string("macOS ScreenCaptureKit system audio failed, falling back to virtual input: ") +
                            kNoPython));
  // The helper attempt leaves no temporary files behind.
  EXPECT_TRUE(temp_files().empty());
  ASSERT_EQ(second->streams().size(), 1u);
  EXPECT_TRUE(third->streams().empty());
  auto stream = second->streams()[0];
  // 480 stereo frames at 48000 Hz give 480 / 3 = 160 mono samples at 16000 Hz.
  std::vector<float> buffer(480 * 2, 0.25f);
  ASSERT_TRUE(stream->push(std::span<const float>(buffer)));
  const auto ev = app->events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].first, "audio_waveform");
  EXPECT_EQ(ev[0].second["channel"], "system");
  EXPECT_EQ(ev[0].second["samples"].size(), 160u);
  EXPECT_TRUE(stream->fail("overrun"));
  EXPECT_TRUE(lines.has_err("系统音频流错误: overrun"));
  EXPECT_TRUE(status()["system_capturing"].get<bool>());

  EXPECT_TRUE(stop("system").ok);
  // The failure handed the stream to the restarter, which may still be releasing it.
  EXPECT_TRUE(testing::eventually([&] { return stream->released(); }));
  EXPECT_FALSE(status()["system_capturing"].get<bool>());
}

TEST_F(CaptureTest, VirtualInputFailuresAreJoinedAfterTheHelperFailure) {
  const struct {
    FakeDeviceSetup setup;
    std::string second;
  } cases[] = {
      {{"Mic"}, "SYSTEM_AUDIO_DEVICE_NOT_FOUND"},
      {{"BlackHole", true, {2, 48000, SampleFormat::F32}, "gone"}, "SYSTEM_DEFAULT_INPUT_CONFIG_FAILED:gone"},
      {{"BlackHole", true, {2, 48000, SampleFormat::I32}}, "UNSUPPORTED_SAMPLE_FORMAT"},
      {{"BlackHole", true, {2, 48000, SampleFormat::F32}, std::nullopt, "in use"}, "AUDIO_DEVICE_BUSY:in use"},
      {{"BlackHole", true, {2, 48000, SampleFormat::F32}, std::nullopt, "nope"},
       "SYSTEM_BUILD_INPUT_STREAM_FAILED:nope"},
      {{"BlackHole", true, {2, 48000, SampleFormat::F32}, std::nullopt, std::nullopt, "stuck"},
       "SYSTEM_STREAM_PLAY_FAILED:stuck"},
  };
  for (const auto& c : cases) {
    // A fresh host per case, installed as the default, so only this case's device is enumerated.
    host = std::make_shared<audio_input::FakeHost>();
    audio_input::set_default_host(host);
    auto device = host->add(c.setup);
    const auto a = start("system");
    EXPECT_FALSE(a.ok);
    // The reply joins the helper failure and the virtual-input failure with "; fallback:", and the
    // virtual-input codes carry the SYSTEM_ prefix.
    EXPECT_EQ(a.value, std::string(kNoPython) + "; fallback:" + c.second);
    EXPECT_FALSE(status()["system_capturing"].get<bool>());
    for (const auto& s : device->streams()) EXPECT_TRUE(s->released());
  }
  // On this path an enumeration failure reads as no device found, not as an enumeration error.
  host->set_enumeration_error("refused");
  EXPECT_EQ(start("system").value, std::string(kNoPython) + "; fallback:SYSTEM_AUDIO_DEVICE_NOT_FOUND");
}

}  // namespace
}  // namespace quorix::audio

namespace quorix {
namespace {

TEST(CaptureCommandRows, FourRowsOnTheMainThread) {
  for (const std::string_view name :
       {"start_audio_capture", "stop_audio_capture", "get_capture_status", "get_audio_devices"}) {
    // Each of the four capture commands must have a row in the table, and each row must run on the
    // main thread.
    const auto table = command_table();
    const auto it = std::find_if(table.begin(), table.end(), [&](const CommandSpec& s) { return s.name == name; });
    ASSERT_NE(it, table.end()) << name;
    EXPECT_EQ(it->runs, Runs::MainThread) << name;
  }
}

}  // namespace
}  // namespace quorix
