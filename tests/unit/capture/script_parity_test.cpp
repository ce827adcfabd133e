// The embedded capture script and the C++ core, given the same buffers and the same layer outcomes,
// produce the same samples, levels and lines.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "buffers.hpp"
#include "capture/helper_capture.hpp"
#include "capture/platform/fake_output_capture.hpp"
#include "capture/sample_conversion.hpp"
#include "recorder.hpp"
#include "support/child_process.hpp"
#include "support/temp_file.hpp"

namespace quorix::capture {
namespace {

using nlohmann::json;
using testing::NamedBuffer;

// Builds the fixed set of buffers both sides convert. The script receives the same fixtures
// through describe in this order, so result i belongs to buffer i.
std::vector<NamedBuffer> parityBuffers() {
  std::vector<NamedBuffer> all;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Covers values past full scale in both directions, NaN, both infinities, signed zero, a tiny
  // value and a near-maximum float, all on one channel.
  all.push_back({"float edges", testing::floatBuffer({1.5f, -1.5f, 0.99999f, nan, 1.0f, -1.0f, 0.5f, -0.5f, inf, -inf,
                                                      0.0f, -0.0f, 1e-9f, 0.25f, 3.4e38f})});
  // Five values over two channels leave the last frame with a single sample.
  all.push_back({"float stereo with a short frame", testing::floatBuffer({0.5f, nan, 0.25f, 0.75f, -0.3f}, 2)});
  // Two near-maximum floats in one frame overflow float if summed, so both sides must treat that
  // overflow the same way.
  all.push_back({"float overflowing sum", testing::floatBuffer({3.4e38f, 3.4e38f, -0.2f, 0.7f}, 2)});
  all.push_back({"i16 stereo", testing::i16Buffer({100, 201, -100, -201, 7}, 2)});
  all.push_back({"u16", testing::u16Buffer({32768, 0, 65535, 1, 40000, 2}, 3)});
  // Includes the int32 minimum and values that differ only in their low 16 bits.
  all.push_back({"i32", testing::i32Buffer({32767 * 65536, -1, 65535, std::numeric_limits<std::int32_t>::min(),
                                            -3 * 65536, 5 * 65536 + 7})});
  // Three 16-bit samples take 6 bytes, and trimming to 5 leaves a partial sample at the end.
  auto stray = testing::i16Buffer({11, -12, 0});
  stray.parts[0].bytes.resize(5);
  all.push_back({"5-byte 16-bit buffer", stray});
  auto notPcm = testing::i16Buffer({1, 2});
  // Replaces the format id so the description no longer claims linear PCM.
  notPcm.format->formatId = 0x61616320;
  all.push_back({"not linear PCM", notPcm});
  auto twoBuffers = testing::i16Buffer({1, 2});
  // Duplicates the only part, so the buffer list holds two buffers.
  twoBuffers.parts.push_back(twoBuffers.parts[0]);
  all.push_back({"two buffers", twoBuffers});
  auto noList = testing::i16Buffer({1});
  noList.bufferListAvailable = false;
  all.push_back({"no buffer list", noList});
  auto noDescription = testing::i16Buffer({1});
  noDescription.hasFormatDescription = false;
  all.push_back({"no format description", noDescription});
  auto nullData = testing::i16Buffer({1});
  nullData.parts[0].nullData = true;
  all.push_back({"null data", nullData});
  // Three raw bytes under a 24-bit signed-integer format, a width the 16-bit, 32-bit and float
  // cases above do not use.
  all.push_back({"24-bit", testing::oneBuffer(testing::lpcm(kAudioFormatFlagIsSignedInteger, 24, 1), {1, 2, 3})});
  all.push_back({"empty", testing::i16Buffer({})});

  // Buffers of the sizes whose levels differ in shape, with values that stress float rounding.
  std::uint32_t seed = 12345;
  // Each call advances a fixed-seed linear congruential state, so every run builds the same noise.
  // The top 24 bits are scaled to [0, 1) and mapped by x * 2.4 - 1.2 into [-1.2, 1.2), so some
  // values lie past full scale. For example, top bits equal to 2^23 give 0.5 * 2.4 - 1.2 = 0.
  const auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.4f - 1.2f;
  };
  for (std::size_t size : {10u, 100u, 128u, 1600u}) {
    std::vector<float> values(size);
    for (float& v : values) v = next();
    all.push_back({"float noise " + std::to_string(size), testing::floatBuffer(values)});
  }
  // 2103 values over three channels make 701 frames, and scaling by 0.01 keeps them within about
  // ±0.012.
  std::vector<float> wide(3 * 701);
  for (float& v : wide) v = next() * 0.01f;
  all.push_back({"quiet float three channels", testing::floatBuffer(wide, 3)});
  std::vector<std::int16_t> tone(1600);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    // Rounds a sine of amplitude 20000 to int16. A step of 0.05 radians per sample gives a period
    // of about 126 samples.
    tone[i] = static_cast<std::int16_t>(std::lround(20000.0 * std::sin(static_cast<double>(i) * 0.05)));
  }
  // Puts in the int16 minimum, which the sine never reaches.
  tone[5] = -32768;
  all.push_back({"i16 tone", testing::i16Buffer(tone)});
  return all;
}

// One run of start() under a given layer outcome, described twice: settings for the script's fake
// layer and arrange for the C++ FakeOutputCapture. The comparison only holds if both describe the
// same outcome.
struct Scenario {
  std::string name;
  json settings;  // what the script's fake layer reads
  std::function<void(FakeOutputCapture&)> arrange;
  // When set, the first stream fails with this text after start has been drained.
  std::optional<std::string> streamError;
};

std::vector<Scenario> parityScenarios() {
  // Mixes double quotes, a backslash, non-ASCII bytes, a tab and a control byte, so both sides
  // must escape error text the same way.
  const std::string quoted = "Der \"Dienst\" \\ antwortet nicht: \xC3\xA9\t\x01/";
  return {
      {"ready", json::object(), [](auto&) {}, {}},
      {"old system", {{"supportsAudioCapture", false}}, [](auto& l) { l.audioCaptureSupported = false; }, {}},
      {"permission denied",
       {{"preflight", false}, {"request", false}},
       [](auto& l) {
         l.preflightResult = false;
         l.requestResult = false;
       },
       {}},
      {"permission granted on request", {{"preflight", false}}, [](auto& l) { l.preflightResult = false; }, {}},
      {"content query failed", {{"contentError", quoted}}, [=](auto& l) { l.contentError = quoted; }, {}},
      {"no content", {{"content", "none"}}, [](auto& l) { l.content.reset(); }, {}},
      {"no display", {{"content", "empty"}}, [](auto& l) { l.content = ShareableContent{}; }, {}},
      {"output not attached", {{"addOutputError", "busy"}}, [](auto& l) { l.addOutputError = "busy"; }, {}},
      {"stream did not start", {{"startError", "refused"}}, [](auto& l) { l.startError = "refused"; }, {}},
      {"stream stopped", {{"streamError", "Connection terminated"}}, [](auto&) {}, "Connection terminated"},
  };
}

// Writes two lowercase hex digits per byte, high nibble first, so 0xA5 gives "a5".
std::string toHex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// Serializes a fixture into the JSON the driver reads. The format is null when the fixture has
// none, and each part carries its channel count, its bytes as hex and its null-data flag.
json describe(const NamedBuffer& named) {
  const FixtureBuffer& b = named.buffer;
  json parts = json::array();
  for (const auto& part : b.parts) {
    parts.push_back({{"channelCount", part.channelCount}, {"hex", toHex(part.bytes)}, {"null", part.nullData}});
  }
  json format = nullptr;
  if (b.format) {
    format = {{"formatId", b.format->formatId},
              {"formatFlags", b.format->formatFlags},
              {"bitsPerChannel", b.format->bitsPerChannel},
              {"channelsPerFrame", b.format->channelsPerFrame}};
  }
  return {{"name", named.name},
          {"hasFormatDescription", b.hasFormatDescription},
          {"format", format},
          {"bufferListAvailable", b.bufferListAvailable},
          {"buffers", parts}};
}

std::string scriptPath() { return std::string(QUORIX_SOURCE_DIR) + "/scripts/system_audio_capture.py"; }

// The temp file name carries the process id, so concurrent test processes use different files, and
// the file is removed before the outcome is checked. On failure the empty array it returns makes
// the test's size assertion fail.
json runScript(const json& cases) {
  const auto path = temp_dir() / ("quorix-capture-parity-" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << cases.dump();
  auto done =
      run_to_completion({"/usr/bin/python3", std::string(QUORIX_SOURCE_DIR) + "/tests/unit/capture/script_driver.py",
                         scriptPath(), path.string()});
  std::filesystem::remove(path);
  if (!done) ADD_FAILURE() << done.error();
  if (!done || done->status != 0) {
    ADD_FAILURE() << "driver failed: " << (done ? done->err : done.error());
    return json::array();
  }
  return json::parse(done->out);
}

TEST(ScriptParity, SameBuffersAndOutcomesGiveTheSameSamplesLevelsAndLines) {
  const auto buffers = parityBuffers();
  const auto scenarios = parityScenarios();
  // The driver answers one result per buffer, then one per scenario, then one for the numbers, in
  // that order.
  json cases = {{"buffers", json::array()}, {"scenarios", json::array()}};
  for (const auto& b : buffers) cases["buffers"].push_back(describe(b));
  // Level-like numbers over every decimal exponent the lines can carry.
  std::vector<double> numbers{0.0, 1.0, 0.5, 1e-4, 1e-5, 0.1};
  for (int i = 1; i < 2000; ++i) {
    // Each value is computed in float and then widened, so it is exactly a float. The exponents
    // run from just below 0 to just above -9; for example i = 1000 gives 10^-4.5, about 3.2e-5.
    // The second series steps by 1/32767 up to 1999/32767, about 0.061. With the six fixed values
    // this gives 4004 numbers.
    numbers.push_back(static_cast<double>(std::pow(10.0f, -9.0f * static_cast<float>(i) / 2000.0f)));
    numbers.push_back(static_cast<double>(static_cast<float>(i) / 32767.0f));
  }
  cases["numbers"] = numbers;
  for (const auto& s : scenarios) {
    json entry = s.settings;
    entry["name"] = s.name;
    cases["scenarios"].push_back(entry);
  }
  const json results = runScript(cases);
  ASSERT_EQ(results.size(), buffers.size() + scenarios.size() + 1);
  std::string formatted = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) formatted += (i ? "," : "") + formatNumber(numbers[i]);
  // The last result holds the script's formatting of every number, which must match formatNumber's
  // outputs joined into the same bracketed, comma-separated text.
  EXPECT_EQ(results.back()["out"].get<std::string>(), formatted + "]");

  std::size_t withSamples = 0;
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    SCOPED_TRACE(buffers[i].name);
    const json& r = results[i];
    const SampleBuffer view = buffers[i].buffer.view();
    const auto samples = pcmSamples(view);
    EXPECT_EQ(r["samples"].get<std::vector<std::int16_t>>(), samples);
    const auto levels = waveformSamples(samples);
    std::vector<float> scriptLevels;
    // Script levels arrive as JSON doubles and are narrowed to float, so the check below is exact
    // float equality with the C++ levels.
    for (const auto& level : r["levels"]) scriptLevels.push_back(static_cast<float>(level.get<double>()));
    EXPECT_EQ(scriptLevels, levels);

    // A fresh layer and capture for each buffer keep earlier output out of this buffer's lines.
    FakeOutputCapture layer;
    testing::LineRecorder lines;
    auto capture = std::make_shared<SystemAudioCapture>(layer, lines.output());
    capture->streamDidOutputSampleBuffer(view, StreamOutputType::Audio);
    EXPECT_EQ(r["out"].get<std::string>(), lines.out());
    if (!samples.empty()) ++withSamples;
  }
  // Of the 20 buffers, more than 10 must convert to at least one sample.
  EXPECT_GT(withSamples, buffers.size() / 2);  // the comparison covers real lines, not only empty ones

  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    const Scenario& s = scenarios[i];
    SCOPED_TRACE(s.name);
    const json& r = results[buffers.size() + i];
    FakeOutputCapture layer;
    s.arrange(layer);
    testing::LineRecorder lines;
    auto capture = std::make_shared<SystemAudioCapture>(layer, lines.output());
    capture->start();
    // Runs the work the fake layer queued during start, so every callback has printed before the
    // lines are compared.
    layer.drain();
    if (s.streamError) {
      // Fails the first stream that start created, then drains again so the lines for that error
      // are printed.
      layer.streams().at(0)->failWithError(*s.streamError);
      layer.drain();
    }
    EXPECT_EQ(r["out"].get<std::string>(), lines.out());
    EXPECT_EQ(r["err"].get<std::string>(), lines.err());
    EXPECT_EQ(r["exits"].get<std::vector<int>>(), lines.exits());
  }
}

}  // namespace
}  // namespace quorix::capture
