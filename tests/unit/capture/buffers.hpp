/*
 * Builds FixtureBuffers with a single part. bytesOf copies the values' raw bytes. lpcm always adds
 * the packed flag to a linear PCM description. oneBuffer pairs a description with bytes and a
 * buffer channel count that can differ from the format's.
 */
#pragma once

// Builders for sample buffers in the forms the capture layer describes.

#include <cstring>
#include <string>
#include <vector>

#include "capture/platform/fixture_buffer.hpp"

namespace quorix::capture::testing {

template <typename T>
std::vector<std::uint8_t> bytesOf(const std::vector<T>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  // Skipped for an empty vector, whose data() may be null; memcpy needs valid pointers even for
  // zero bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

inline StreamBasicDescription lpcm(std::uint32_t flags, std::uint32_t bits, std::uint32_t channels) {
  return StreamBasicDescription{kAudioFormatLinearPCM, flags | kAudioFormatFlagIsPacked, bits, channels};
}

// bufferChannels defaults to 1 whatever the format says; the typed helpers below pass the same
// count to both.
inline FixtureBuffer oneBuffer(StreamBasicDescription format, std::vector<std::uint8_t> bytes,
                               std::uint32_t bufferChannels = 1) {
  FixtureBuffer buffer;
  buffer.format = format;
  buffer.parts.push_back(FixtureBuffer::Part{bufferChannels, std::move(bytes), false});
  return buffer;
}

inline FixtureBuffer floatBuffer(const std::vector<float>& values, std::uint32_t channels = 1) {
  return oneBuffer(lpcm(kAudioFormatFlagIsFloat, 32, channels), bytesOf(values), channels);
}
inline FixtureBuffer i16Buffer(const std::vector<std::int16_t>& values, std::uint32_t channels = 1) {
  return oneBuffer(lpcm(kAudioFormatFlagIsSignedInteger, 16, channels), bytesOf(values), channels);
}
inline FixtureBuffer u16Buffer(const std::vector<std::uint16_t>& values, std::uint32_t channels = 1) {
  // Neither float nor signed flag is set, so the samples read as unsigned 16-bit.
  return oneBuffer(lpcm(0, 16, channels), bytesOf(values), channels);
}
inline FixtureBuffer i32Buffer(const std::vector<std::int32_t>& values, std::uint32_t channels = 1) {
  return oneBuffer(lpcm(kAudioFormatFlagIsSignedInteger, 32, channels), bytesOf(values), channels);
}

struct NamedBuffer {
  std::string name;
  FixtureBuffer buffer;
};

}  // namespace quorix::capture::testing
