/*
 * Checks the steps that turn a captured buffer into the waveform and Base64 PCM events: resampling
 * to 16000 Hz, downmixing to mono, float to 16-bit scaling and the payload builders with their
 * text writers. It also covers the per-format process functions and the data callback gated by a
 * SharedFlag. Most cases feed small hand-built buffers and compare exact outputs, while the text
 * writer test also sweeps bit patterns across the float range.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "audio/conversion.hpp"
#include "audio_test_support.hpp"
#include "support/base64.hpp"

namespace quorix::audio {
namespace {

using testing::make_app;

// Rebuilds 16-bit samples from the little-endian byte pairs of the payload's Base64 data. An odd
// trailing byte is dropped, and a failed decode marks the test failed and yields an empty vector.
std::vector<std::int16_t> decode_pcm(const Json& payload) {
  const auto bytes = base64_decode(payload.at("data").get<std::string>());
  EXPECT_TRUE(bytes.has_value());
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; bytes && i + 1 < bytes->size(); i += 2) {
    out.push_back(static_cast<std::int16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
  }
  return out;
}

TEST(Resample, LengthAndPositionsFollowTheRule) {
  const struct {
    std::size_t n;
    std::uint32_t rate;
    std::size_t m;
    std::size_t last_position;
  } cases[] = {{480, 48000, 160, 477}, {512, 44100, 186, 509}, {80, 8000, 160, 79}, {1, 44100, 1, 0},
               {1, 8000, 2, 0},        {3, 16000, 3, 2},       {5, 0, 5, 4},        {2, 96000, 1, 0}};
  // Inputs hold their own indices, so each output value is the source index picked. The cases fit
  // a length of n × 16000 / rate rounded up and a source index of j × rate / 16000 rounded down.
  // For example, 512 at 44100 gives 185.8, so 186 samples, and j = 185 gives 509.9, so 509. A rate
  // of zero leaves the input unchanged.
  for (const auto& c : cases) {
    std::vector<std::int16_t> in(c.n);
    for (std::size_t i = 0; i < c.n; ++i) in[i] = static_cast<std::int16_t>(i);
    const auto out = resample_to_16k(in, c.rate);
    ASSERT_EQ(out.size(), c.m) << c.n << "@" << c.rate;
    EXPECT_EQ(static_cast<std::size_t>(out.back()), c.last_position) << c.n << "@" << c.rate;
  }
  EXPECT_TRUE(resample_to_16k({}, 48000).empty());
  const std::vector<std::int16_t> in = {10, 20, 30, 40, 50, 60};
  // At 48000 Hz every third sample is kept: indices 0 and 3.
  EXPECT_EQ(resample_to_16k(in, 48000), (std::vector<std::int16_t>{10, 40}));
  // At 8000 Hz each sample is repeated: indices 0, 0, 1, 1.
  EXPECT_EQ(resample_to_16k(std::vector<std::int16_t>{5, 6}, 8000), (std::vector<std::int16_t>{5, 5, 6, 6}));
}

TEST(Downmix, IntegerTruncatesTowardZeroAndFloatAveragesShortLastGroup) {
  // Pairs average with truncation toward zero: 1.5 gives 1 and -1.5 gives -1. The lone last sample
  // averages to itself.
  EXPECT_EQ(downmix_to_mono(std::vector<std::int16_t>{1, 2, -1, -2, 3}, 2), (std::vector<std::int16_t>{1, -1, 3}));
  // Averaging the 16-bit extremes does not overflow.
  EXPECT_EQ(downmix_to_mono(std::vector<std::int16_t>{32767, 32767, -32768, -32768}, 2),
            (std::vector<std::int16_t>{32767, -32768}));
  // A channel count of zero passes the samples through.
  EXPECT_EQ(downmix_to_mono(std::vector<std::int16_t>{4, 5}, 0), (std::vector<std::int16_t>{4, 5}));
  const auto f = downmix_to_mono_f32(std::vector<float>{0.5f, 0.5f, 1.0f, 0.0f, 0.25f}, 2);
  // The short last group {0.25} is averaged over its own size.
  EXPECT_EQ(f, (std::vector<float>{0.5f, 0.5f, 0.25f}));
  // The sign of negative zero survives averaging.
  EXPECT_TRUE(std::signbit(downmix_to_mono_f32(std::vector<float>{-0.0f, -0.0f}, 2)[0]));
}

TEST(FloatToPcm, ScalesClampsAndTruncates) {
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {{1.0f, 32767},
               {-1.0f, -32767},
               {0.5f, 16383},
               {2.0f, 32767},
               {-2.0f, -32768},
               {-0.00001f, 0},
               {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 32767}};
  // Samples are scaled by 32767 and truncated, so 0.5 gives 16383.5 and thus 16383, and -0.00001
  // gives -0.33 and thus 0. Only inputs below -1 reach -32768, NaN gives 0 and infinity clamps to
  // 32767.
  for (const auto& c : cases) EXPECT_EQ(float_to_pcm(c.in), c.out) << c.in;
}

TEST(Payloads, Base64PaddingShortestFloatsAndNullForNonFinite) {
  // Data is the Base64 of the little-endian bytes, padded as needed; an empty buffer gives an
  // empty string.
  EXPECT_EQ(pcm_payload("mic", std::vector<std::int16_t>{0, 1, 2}).dump(), R"({"channel":"mic","data":"AAABAAIA"})");
  EXPECT_EQ(pcm_payload("mic", std::vector<std::int16_t>{-2}).at("data"), "/v8=");
  EXPECT_EQ(pcm_payload("system", {}).at("data"), "");
  const auto wave = waveform_payload("mic", std::vector<float>{0.1f, -1.0f, std::nanf(""), 0.5f});
  EXPECT_EQ(wave.dump(), R"({"channel":"mic","samples":[0.1,-1.0,null,0.5]})");
  // The text 0.1, read back as a double and narrowed, returns the same float.
  EXPECT_EQ(static_cast<float>(wave["samples"][0].get<double>()), 0.1f);
}

// The purpose-made writers give byte for byte what the general JSON writer gives.
TEST(Payloads, TextWritersMatchTheGeneralWriter) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> table = {0.0f,
                                    -0.0f,
                                    1.0f,
                                    -1.0f,
                                    0.5f,
                                    0.1f,
                                    1.0f / 3.0f,
                                    2.0f / 32767.0f,
                                    1e-4f,
                                    9.9999e-5f,
                                    1e-5f,
                                    1.5e-7f,
                                    1e-38f,
                                    1e-45f,
                                    std::numeric_limits<float>::min(),
                                    std::numeric_limits<float>::max(),
                                    123456.789f,
                                    16777216.0f,
                                    1e15f,
                                    9.99e14f,
                                    1e16f,
                                    1e17f,
                                    3e38f,
                                    std::nanf(""),
                                    -std::nanf(""),
                                    inf,
                                    -inf};
  // The table covers signed zeros, subnormals, the float limits, values near powers of ten, NaN of
  // either sign and both infinities.
  EXPECT_EQ(waveform_payload_text("mic", table), waveform_payload("mic", table).dump());
  EXPECT_EQ(waveform_payload_text("system", {}), waveform_payload("system", {}).dump());
  // Every exponent and many digit patterns: bit patterns spread over the whole float range. The
  // library's digits are not always the shortest (1.4126097000000001e-38), so here the page's view
  // counts: the same double once read, in no more text.
  std::vector<float> spread;
  // The odd stride of 0x3F1B samples many patterns within every exponent of both signs, NaN
  // patterns included.
  for (std::uint32_t bits = 0; bits < 0xFF800000u; bits += 0x3F1Bu) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    spread.push_back(v);
  }
  const Json ours = Json::parse(waveform_payload_text("mic", spread));
  const Json general = waveform_payload("mic", spread);
  ASSERT_EQ(ours["samples"].size(), spread.size());
  for (std::size_t i = 0; i < spread.size(); ++i) {
    const auto& a = ours["samples"][i];
    const auto& b = general["samples"][i];
    // NaN must be null in both; other values must read back to the same double, and the
    // purpose-made text may not be longer.
    ASSERT_EQ(a.is_null(), b.is_null()) << spread[i];
    if (a.is_null()) continue;
    ASSERT_EQ(a.get<double>(), b.get<double>()) << spread[i];
    ASSERT_LE(a.dump().size(), b.dump().size()) << spread[i];
  }

  // The cases include both 16-bit extremes and values whose low or high byte is all ones.
  const std::vector<std::vector<std::int16_t>> pcm = {{}, {0}, {-2}, {0, 1, 2}, {32767, -32768, 255, -256, 1}};
  for (const auto& samples : pcm) {
    EXPECT_EQ(pcm_payload_text("system", samples), pcm_payload("system", samples).dump());
    const std::string base64 = pcm_payload("system", samples).at("data").get<std::string>();
    // The overload that takes already-encoded Base64 text must give the same payload.
    EXPECT_EQ(pcm_payload_text("system", base64), pcm_payload("system", samples).dump());
  }
  // Text from the helper that is not plain Base64 is escaped as the general writer does.
  for (const std::string& text :
       {std::string("a\"b"), std::string("c\\d"), std::string("e\nf"), std::string("\xc3\xa9")}) {
    // The expected text comes from a hand-built payload dumped by the general writer.
    Json payload = Json::object();
    payload["channel"] = "system";
    payload["data"] = text;
    EXPECT_EQ(pcm_payload_text("system", std::string_view(text)), payload.dump()) << text;
  }
}

// Each input format reaches the same two events, waveform first, with matching lengths.
TEST(Process, EachFormatEmitsWaveformThenPcm) {
  auto& app = make_app();
  // Mono 16-bit at 16000 Hz passes unchanged, giving the same data as the payload test.
  process_i16_samples(app, std::vector<std::int16_t>{0, 1, 2}, "mic", 16000, 1);
  // Unsigned samples shift by 32768, so 0, 32768 and 65535 become -32768, 0 and 32767.
  process_u16_samples(app, std::vector<std::uint16_t>{0, 32768, 65535}, "mic", 16000, 1);
  // Two stereo frames downmix to 0.5 and NaN; NaN becomes PCM 0 and a null waveform entry.
  process_f32_samples(app, std::vector<float>{0.5f, 0.5f, std::nanf(""), std::nanf("")}, "system", 16000, 2);
  const auto ev = app.events();
  ASSERT_EQ(ev.size(), 6u);
  for (std::size_t i = 0; i < 6; i += 2) {
    EXPECT_EQ(ev[i].first, "audio_waveform");
    EXPECT_EQ(ev[i + 1].first, "audio_pcm_base64");
  }
  EXPECT_EQ(ev[1].second.at("data"), "AAABAAIA");
  EXPECT_EQ(decode_pcm(ev[3].second), (std::vector<std::int16_t>{-32768, 0, 32767}));
  // The waveform is the PCM divided by 32767, so the lowest sample falls just below -1.
  EXPECT_FLOAT_EQ(ev[2].second["samples"][0].get<float>(), -32768.0f / 32767.0f);
  EXPECT_EQ(decode_pcm(ev[5].second), (std::vector<std::int16_t>{16383, 0}));
  EXPECT_EQ(ev[4].second.dump(), R"({"channel":"system","samples":[0.5,null]})");
}

TEST(Process, StereoFloatAt48kBecomesMono16k) {
  auto& app = make_app();
  // Every frame averages 0.25 and 0.75 to 0.5, which scales to 16383; 960 frames at 48000 Hz give
  // 320 samples.
  std::vector<float> in(960 * 2);
  for (std::size_t i = 0; i < 960; ++i) {
    in[2 * i] = 0.25f;
    in[2 * i + 1] = 0.75f;
  }
  process_f32_samples(app, in, "system", 48000, 2);
  const auto ev = app.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].second["samples"].size(), 320u);
  const auto pcm = decode_pcm(ev[1].second);
  ASSERT_EQ(pcm.size(), 320u);
  for (auto s : pcm) EXPECT_EQ(s, 16383);
}

TEST(Process, EmptyBufferStillEmitsBothAndFailedEmitIsIgnored) {
  auto& app = make_app();
  // The app refuses every emit, yet both events still appear in its record, so a refused waveform
  // does not stop the PCM.
  app.accept = false;
  // An empty buffer at any rate and channel count yields an empty sample list and empty data.
  process_i16_samples(app, {}, "mic", 48000, 2);
  const auto ev = app.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].second.dump(), R"({"channel":"mic","samples":[]})");
  EXPECT_EQ(ev[1].second.dump(), R"({"channel":"mic","data":""})");
}

TEST(DataHandler, ReadsItsFlagPerBufferAndRefusesUnknownFormats) {
  auto& app = make_app();
  auto flag = std::make_shared<SharedFlag>();
  // The handler carries the app, the flag, the source rate and the channel count. The flag starts
  // unset, so the first buffer emits nothing.
  auto handler = input_data_callback("mic", audio_input::SampleFormat::I16, {&app, flag, 16000, 1});
  ASSERT_TRUE(handler);
  const std::vector<std::int16_t> buf = {1, 2};
  handler(std::span<const std::int16_t>(buf));
  EXPECT_TRUE(app.events().empty());
  flag->set(true);
  handler(std::span<const std::int16_t>(buf));
  EXPECT_EQ(app.events().size(), 2u);
  // A sample format the handler cannot convert gives an empty callback.
  EXPECT_FALSE(input_data_callback("mic", audio_input::SampleFormat::I32, {&app, flag, 16000, 1}));
}

}  // namespace
}  // namespace quorix::audio
