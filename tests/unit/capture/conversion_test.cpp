// Sample conversion and level values on fixture buffers; also built with AddressSanitizer and
// UndefinedBehaviorSanitizer, so every read past a buffer or unaligned access fails here.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "buffers.hpp"
#include "capture/sample_conversion.hpp"

namespace quorix::capture {
namespace {

using testing::floatBuffer;
using testing::i16Buffer;
using testing::i32Buffer;
using testing::lpcm;
using testing::oneBuffer;
using testing::u16Buffer;
using Samples = std::vector<std::int16_t>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Values are clamped to [-1, 1], scaled by 32767 and truncated: 0.5 gives 16383.5 and then 16383,
// and 0.99999 gives 32766. The low end stops at -32767, never -32768, and NaN reads as full scale.
TEST(PcmSamples, FloatValuesAreClampedScaledAndTruncated) {
  const struct {
    float value;
    std::int16_t expected;
  } cases[] = {
      {1.5f, 32767},   {-1.5f, -32767}, {0.99999f, 32766}, {kNaN, 32767}, {1.0f, 32767}, {-1.0f, -32767}, {0.5f, 16383},
      {-0.5f, -16383}, {kInf, 32767},   {-kInf, -32767},   {0.0f, 0},     {1e-9f, 0},    {-0.00003f, 0},  {0.25f, 8191},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pcmSamples(floatBuffer({c.value}).view()), Samples{c.expected}) << c.value;
  }
}

// For {0.5, NaN}, {0.25, 0.75} and {-0.5}: the NaN mean gives 32767, a mean of 0.5 gives 16383,
// and the lone -0.5 gives -16383. Infinity plus minus infinity is NaN, so it also reads 32767.
TEST(PcmSamples, FloatFramesAverageInThirtyTwoBits) {
  // A frame whose mean is not a number reads full scale; a short last frame uses what it has.
  EXPECT_EQ(pcmSamples(floatBuffer({0.5f, kNaN, 0.25f, 0.75f, -0.5f}, 2).view()), (Samples{32767, 16383, -16383}));
  EXPECT_EQ(pcmSamples(floatBuffer({kInf, -kInf}, 2).view()), Samples{32767});
}

TEST(PcmSamples, IntegerFormats) {
  // Unsigned 16-bit is shifted down by 32768 (32768 becomes 0). 32-bit keeps the top half rounded
  // toward minus infinity: -1 stays -1, 65535 becomes 0 and 65536 becomes 1.
  EXPECT_EQ(pcmSamples(u16Buffer({32768, 0, 65535, 32769}).view()), (Samples{0, -32768, 32767, 1}));
  EXPECT_EQ(pcmSamples(i32Buffer({32767 * 65536, -1, 65535, std::numeric_limits<std::int32_t>::min(), 65536}).view()),
            (Samples{32767, -1, 0, -32768, 1}));
  EXPECT_EQ(pcmSamples(i16Buffer({-32768, 32767, 0}).view()), (Samples{-32768, 32767, 0}));
}

TEST(PcmSamples, InterleavedFramesTruncateTowardZero) {
  // (100 + 201) / 2 = 150.5 gives 150, and -150.5 gives -150. The odd 7 forms a short last frame
  // of its own.
  EXPECT_EQ(pcmSamples(i16Buffer({100, 201, 7}, 2).view()), (Samples{150, 7}));
  EXPECT_EQ(pcmSamples(i16Buffer({-100, -201, -7}, 2).view()), (Samples{-150, -7}));
  // 0 and 1 map to -32768 and -32767, whose mean of -32767.5 truncates to -32767.
  EXPECT_EQ(pcmSamples(u16Buffer({0, 1, 65535}, 2).view()), (Samples{-32767, 32767}));
  // The top halves are -1, -2 and 3, which sum to 0.
  EXPECT_EQ(pcmSamples(i32Buffer({-65536, -2 * 65536, 3 * 65536}, 3).view()), Samples{0});
}

// read(0,0) still uses one channel. read(2,1) averages pairs: 15 and 35. read(1,4) averages all
// four: 100 / 4 = 25.
TEST(PcmSamples, FrameWidthIsTheLargestOfOneBufferAndFormatChannels) {
  const auto values = testing::bytesOf(std::vector<std::int16_t>{10, 20, 30, 40});
  const auto read = [&](std::uint32_t formatChannels, std::uint32_t bufferChannels) {
    return pcmSamples(
        oneBuffer(lpcm(kAudioFormatFlagIsSignedInteger, 16, formatChannels), values, bufferChannels).view());
  };
  EXPECT_EQ(read(0, 0), (Samples{10, 20, 30, 40}));
  EXPECT_EQ(read(2, 1), (Samples{15, 35}));
  EXPECT_EQ(read(1, 4), Samples{25});
}

// Five bytes hold two int16 values. Seven bytes hold one float plus three stray bytes, giving
// 16383. Three bytes hold no whole float.
TEST(PcmSamples, StrayTrailingBytesAreIgnored) {
  auto buffer = i16Buffer({11, -12, 0});
  buffer.parts[0].bytes.resize(5);  // 2 whole values and a stray byte
  EXPECT_EQ(pcmSamples(buffer.view()), (Samples{11, -12}));
  auto floats = floatBuffer({0.5f, 0.5f});
  floats.parts[0].bytes.resize(7);
  EXPECT_EQ(pcmSamples(floats.view()), Samples{16383});
  floats.parts[0].bytes.resize(3);
  EXPECT_TRUE(pcmSamples(floats.view()).empty());
}

// Each case breaks one requirement: linear PCM, a format and stream description, an available
// buffer list, a single interleaved buffer with data, or a sample type of 16-bit int, 32-bit int
// or 32-bit float. Every one must give no samples.
TEST(PcmSamples, UnreadableBuffersGiveNoSamples) {
  const auto data = testing::bytesOf(std::vector<std::int32_t>{1 << 20, 1 << 21});
  std::vector<std::pair<const char*, FixtureBuffer>> cases;
  auto add = [&](const char* name, FixtureBuffer b) { cases.emplace_back(name, std::move(b)); };
  {
    auto b = i32Buffer({1 << 20});
    b.format->formatId = 0x61616320;  // 'aac '
    add("not linear PCM", b);
  }
  {
    auto b = i32Buffer({1 << 20});
    b.hasFormatDescription = false;
    add("no format description", b);
  }
  {
    auto b = i32Buffer({1 << 20});
    b.format.reset();
    add("no stream description", b);
  }
  {
    auto b = i32Buffer({1 << 20});
    b.bufferListAvailable = false;
    add("buffer list not available", b);
  }
  {
    auto b = i32Buffer({1 << 20});
    b.parts.push_back(b.parts[0]);
    add("two buffers (non-interleaved)", b);
  }
  {
    auto b = i32Buffer({1 << 20});
    b.parts[0].nullData = true;
    add("buffer without data", b);
  }
  add("empty buffer", i16Buffer({}));
  add("8-bit integers", oneBuffer(lpcm(kAudioFormatFlagIsSignedInteger, 8, 1), data));
  add("24-bit integers", oneBuffer(lpcm(kAudioFormatFlagIsSignedInteger, 24, 1), data));
  add("64-bit floats", oneBuffer(lpcm(kAudioFormatFlagIsFloat, 64, 1), data));
  add("16-bit floats", oneBuffer(lpcm(kAudioFormatFlagIsFloat, 16, 1), data));
  add("unsigned 32-bit integers", oneBuffer(lpcm(0, 32, 1), data));
  for (const auto& [name, buffer] : cases) EXPECT_TRUE(pcmSamples(buffer.view()).empty()) << name;
}

TEST(PcmSamples, ReadsUnalignedDataAndWideFramesSafely) {
  // Values one byte into the storage: read byte-wise, never through a misaligned pointer.
  std::vector<std::uint8_t> storage(1 + 3 * sizeof(float));
  const float values[] = {0.5f, -0.5f, 1.5f};
  std::memcpy(storage.data() + 1, values, sizeof values);
  SampleBuffer buffer;
  buffer.streamDescription = lpcm(kAudioFormatFlagIsFloat, 32, 1);
  // AudioBuffer is built here directly, with a byte size and a data pointer one byte into the
  // storage.
  buffer.buffers.push_back(AudioBuffer{1, static_cast<std::uint32_t>(sizeof values), storage.data() + 1});
  EXPECT_EQ(pcmSamples(buffer), (Samples{16383, -16383, 32767}));

  // A frame far wider than the buffer: one sample, and sums that do not overflow.
  const std::vector<std::int16_t> loud(70000, 32767);
  // All 70000 samples fall in one frame; their sum of about 2.29e9 is above the int32 maximum, yet
  // the mean must still come out as 32767.
  EXPECT_EQ(pcmSamples(oneBuffer(lpcm(kAudioFormatFlagIsSignedInteger, 16, 0xFFFFFFFF), testing::bytesOf(loud)).view()),
            Samples{32767});
  const std::vector<std::uint16_t> high(70000, 65535);
  // Each 65535 maps to 32767 before averaging, so the single frame of 70000 samples also gives
  // 32767.
  EXPECT_EQ(pcmSamples(oneBuffer(lpcm(0, 16, 1 << 20), testing::bytesOf(high)).view()), Samples{32767});
}

// Empty input gives an empty vector, not 64 zero levels.
TEST(WaveformSamples, NoSamplesNoLevels) { EXPECT_TRUE(waveformSamples({}).empty()); }

// With fewer than 64 samples, bucket i is |sample i| / 32767 capped at 1, and the remaining
// buckets are 0. -32768 would reach 1.00003 without the cap.
TEST(WaveformSamples, FewerThanSixtyFourSamplesFillTheFirstBuckets) {
  Samples samples{32767, -32767, 0, 16384, -16384, 1, -1, 100, 32767, -32768};
  const auto levels = waveformSamples(samples);
  ASSERT_EQ(levels.size(), 64u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(levels[i], std::min(std::fabs(static_cast<float>(samples[i]) / 32767.0f), 1.0f)) << i;
  }
  EXPECT_EQ(levels[0], 1.0f);
  EXPECT_EQ(levels[9], 1.0f);  // -32768 reads 1, not above
  for (std::size_t i = samples.size(); i < 64; ++i) EXPECT_EQ(levels[i], 0.0f) << i;
}

// 100 samples over 64 buckets gives a step of 1, so only the first 64 samples are read and the
// buckets alternate 0 and 1.
TEST(WaveformSamples, SamplesBeyondSixtyFourStepsAreLeftOut) {
  Samples samples(100, -32768);  // the 36 samples past the buckets would raise nothing if read
  for (std::size_t i = 0; i < 64; ++i) samples[i] = static_cast<std::int16_t>(i % 2 ? 32767 : 0);
  const auto levels = waveformSamples(samples);
  ASSERT_EQ(levels.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(levels[i], i % 2 ? 1.0f : 0.0f) << i;
}

// Buckets average absolute levels: for even i, (1 + 1) / 2 = 1, and for odd i, (1 + 0) / 2 = 0.5.
TEST(WaveformSamples, EachBucketIsTheMeanOfItsStep) {
  Samples samples;
  for (int i = 0; i < 64; ++i) {
    samples.push_back(32767);
    samples.push_back(static_cast<std::int16_t>(i % 2 ? 0 : -32767));
  }
  auto levels = waveformSamples(samples);  // 128 samples: step 2
  ASSERT_EQ(levels.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(levels[i], i % 2 ? 0.5f : 1.0f) << i;

  // 197 samples give a step of 197 / 64 = 3, and every bucket of -32768 is capped at 1.
  levels = waveformSamples(Samples(64 * 3 + 5, -32768));
  ASSERT_EQ(levels.size(), 64u);
  for (float level : levels) EXPECT_EQ(level, 1.0f);
}

}  // namespace
}  // namespace quorix::capture
