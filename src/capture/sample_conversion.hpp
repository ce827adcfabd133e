#pragma once

// Turns one delivered audio buffer into mono signed 16-bit samples and 64 level values.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "capture/platform/output_capture.hpp"

namespace quorix::capture {

constexpr std::size_t kWaveformBucketCount = 64;

// Never fails: a buffer that cannot be read gives fewer or no samples.
std::vector<std::int16_t> pcmSamples(const SampleBuffer& buffer);
// The same into `out`, replacing what it held and keeping its room: no allocation once it is large enough.
void pcmSamples(const SampleBuffer& buffer, std::vector<std::int16_t>& out);

// Each routine appends one sample per frame of `channels` consecutive values; a short last frame is
// averaged over the values it has. `values` points at `count` values, not necessarily aligned.
void appendFloatSamples(const void* values, std::size_t count, std::size_t channels, std::vector<std::int16_t>& out);
void appendI16Samples(const void* values, std::size_t count, std::size_t channels, std::vector<std::int16_t>& out);
void appendU16Samples(const void* values, std::size_t count, std::size_t channels, std::vector<std::int16_t>& out);
void appendI32Samples(const void* values, std::size_t count, std::size_t channels, std::vector<std::int16_t>& out);

// 64 levels from 0 to 1; none for no samples.
std::vector<float> waveformSamples(const std::vector<std::int16_t>& samples);
// The same into `levels`, replacing what it held.
void waveformSamples(std::span<const std::int16_t> samples, std::vector<float>& levels);

}  // namespace quorix::capture
