/*
 * Turns one delivered sample buffer into mono signed 16-bit samples, and those samples into level
 * values. pcmSamples accepts a buffer only if it has a format description and at most one audio
 * buffer. It picks one of four append routines by the format's float flag, bit depth and sign.
 * Each routine lets appendFrames average every frame of interleaved values into one sample.
 * waveformSamples then splits the samples into equal steps and gives each bucket its mean absolute
 * level. The two-argument forms refill a caller's vector, so its room can be reused.
 */
#include "capture/sample_conversion.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorix::capture {

namespace {

// Values are copied out byte-wise: buffers carry no alignment promise.
template <typename T>
T valueAt(const void* values, std::size_t index) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(values) + index * sizeof(T), sizeof(T));
  return v;
}

// Walks the frames and appends combine(sum, frameLength) for each; read(i) gives value i.
template <typename Sum, typename Read, typename Combine>
void appendFrames(std::size_t count, std::size_t channels, std::vector<std::int16_t>& out, Read read, Combine combine) {
  // A channel count of 0 counts as 1, so the loop always advances. Example: count 10 and channels
  // 4 reserve 3 samples and give frames of 4, 4 and 2 values; the last is averaged over its 2.
  const std::size_t width = std::max<std::size_t>(channels, 1);
  out.reserve(out.size() + (count + width - 1) / width);
  for (std::size_t index = 0; index < count; index += width) {
    const std::size_t end = std::min(index + width, count);
    Sum sum = 0;
    for (std::size_t i = index; i < end; ++i) sum += read(i);
    out.push_back(combine(sum, end - index));
  }
}

// Integer division truncates toward zero, so a sum of -3 over 2 values gives -1.
std::int16_t integerMean(auto sum, std::size_t length) {
  return static_cast<std::int16_t>(sum / static_cast<decltype(sum)>(length));
}

// A mean that is not a number fails the comparison and reads as full scale.
std::int16_t floatSample(float mean) {
  // Clamped to [-1, 1], then scaled and truncated: 0.5 gives 16383, and -2 gives -32767, so -32768
  // is never produced here.
  const float scaled = mean < 1.0f ? std::max(mean, -1.0f) * 32767.0f : 32767.0f;
  return static_cast<std::int16_t>(scaled);
}

}  // namespace

void appendFloatSamples(const void* values, std::size_t count, std::size_t channels, std::vector<std::int16_t>& out) {
  if (channels <= 1) {
    // One value per frame, the stream's own format: its mean is the value itself.
    const std::size_t start = out.size();
    // With one value per frame, count values give exactly count samples, so the room is sized once
    // and written in place.
    out.resize(start + count);
    for (std::size_t i = 0; i < count; ++i) out[start + i] = floatSample(valueAt<float>(values, i));
    return;
  }
  appendFrames<float>(
      count, channels, out, [&](std::size_t i) { return valueAt<float>(values, i); },
      [](float sum, std::size_t length) { return floatSample(sum / static_cast<float>(length)); });
}

// Integer sums are 64-bit so that no frame width, however large, can overflow them.
void appendI16Samples(const void* values, std::size_t count, std::size_t channels, std::vector<std::int16_t>& out) {
  appendFrames<std::int64_t>(
      count, channels, out, [&](std::size_t i) { return std::int64_t{valueAt<std::int16_t>(values, i)}; },
      [](std::int64_t sum, std::size_t length) { return integerMean(sum, length); });
}

void appendU16Samples(const void* values, std::size_t count, std::size_t channels, std::vector<std::int16_t>& out) {
  // Unsigned values are moved to signed range by subtracting the midpoint: 0 becomes -32768 and
  // 65535 becomes 32767.
  appendFrames<std::int64_t>(
      count, channels, out, [&](std::size_t i) { return std::int64_t{valueAt<std::uint16_t>(values, i)} - 32768; },
      [](std::int64_t sum, std::size_t length) { return integerMean(sum, length); });
}

void appendI32Samples(const void* values, std::size_t count, std::size_t channels, std::vector<std::int16_t>& out) {
  // Example: 0x12345678 gives 0x1234, and a negative value keeps its sign.
  appendFrames<std::int64_t>(
      count, channels, out,
      // The upper 16 bits as a signed number (arithmetic shift).
      [&](std::size_t i) { return std::int64_t{valueAt<std::int32_t>(values, i) >> 16}; },
      [](std::int64_t sum, std::size_t length) { return integerMean(sum, length); });
}

std::vector<std::int16_t> pcmSamples(const SampleBuffer& buffer) {
  std::vector<std::int16_t> samples;
  pcmSamples(buffer, samples);
  return samples;
}

void pcmSamples(const SampleBuffer& buffer, std::vector<std::int16_t>& samples) {
  samples.clear();
  // The vector is cleared first, so a buffer without a format leaves it empty rather than stale.
  if (!buffer.hasFormatDescription || !buffer.streamDescription) return;
  // Room for exactly one buffer: audio that needs more (non-interleaved channels) is refused whole.
  if (!buffer.bufferListAvailable || buffer.buffers.size() > 1) return;
  const StreamBasicDescription& format = *buffer.streamDescription;
  for (const AudioBuffer& audio : buffer.buffers) {
    // A buffer without data, or with a format other than linear PCM, adds nothing.
    if (audio.data == nullptr) continue;
    if (format.formatId != kAudioFormatLinearPCM) continue;
    // The frame width is the larger of the buffer's and the format's channel counts, and at least
    // 1. Example: 2 and 0 give 2.
    const std::size_t width = std::max<std::size_t>({1, audio.channelCount, format.channelsPerFrame});
    const bool isFloat = (format.formatFlags & kAudioFormatFlagIsFloat) != 0;
    const bool isSigned = (format.formatFlags & kAudioFormatFlagIsSignedInteger) != 0;
    // Values are counted as whole bytes divided by the value size, so trailing bytes are dropped.
    // Example: 10 bytes of 32-bit floats give 2 values.
    const std::size_t bytes = audio.byteSize;
    if (isFloat && format.bitsPerChannel == 32) {
      appendFloatSamples(audio.data, bytes / 4, width, samples);
    } else if (!isFloat && format.bitsPerChannel == 16 && isSigned) {
      appendI16Samples(audio.data, bytes / 2, width, samples);
    } else if (!isFloat && format.bitsPerChannel == 16) {
      appendU16Samples(audio.data, bytes / 2, width, samples);
    } else if (!isFloat && isSigned && format.bitsPerChannel == 32) {
      appendI32Samples(audio.data, bytes / 4, width, samples);
    }
  }
}

std::vector<float> waveformSamples(const std::vector<std::int16_t>& samples) {
  std::vector<float> levels;
  waveformSamples(samples, levels);
  return levels;
}

void waveformSamples(std::span<const std::int16_t> samples, std::vector<float>& levels) {
  levels.clear();
  const std::size_t n = samples.size();
  if (n == 0) return;
  levels.reserve(kWaveformBucketCount);
  // Example: 1000 samples give a step of 15, so the 64 buckets read the first 960 samples. With 10
  // samples the step is 1, and buckets 10 to 63 get the zero level below.
  const std::size_t step = std::max<std::size_t>(1, n / kWaveformBucketCount);
  for (std::size_t bucket = 0; bucket < kWaveformBucketCount; ++bucket) {
    const std::size_t start = std::min(bucket * step, n);
    const std::size_t end = std::min(start + step, n);
    // A bucket past the end gets level 0, so non-empty input always yields exactly 64 levels.
    if (start >= end) {
      levels.push_back(0.0f);
      continue;
    }
    float sum = 0.0f;
    // Dividing by 32767 makes -32768 a little over 1; the cap on the next line keeps each level at
    // most 1.
    for (std::size_t i = start; i < end; ++i) sum += std::fabs(static_cast<float>(samples[i]) / 32767.0f);
    levels.push_back(std::min(sum / static_cast<float>(end - start), 1.0f));
  }
}

}  // namespace quorix::capture
