/*
 * Test buffers for FakeStream::deliver; each part owns its bytes, and view() points a SampleBuffer
 * into them.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "capture/platform/output_capture.hpp"

namespace quorix::capture {

// A sample buffer that owns its bytes; view() describes it the way the layer delivers buffers.
struct FixtureBuffer {
  struct Part {
    std::uint32_t channelCount = 1;
    std::vector<std::uint8_t> bytes;
    // Gives the part a null data pointer while keeping its byte size.
    bool nullData = false;
  };
  bool hasFormatDescription = true;
  std::optional<StreamBasicDescription> format;
  bool bufferListAvailable = true;
  std::vector<Part> parts;

  SampleBuffer view() const {
    SampleBuffer buffer;
    buffer.hasFormatDescription = hasFormatDescription;
    buffer.streamDescription = format;
    buffer.bufferListAvailable = bufferListAvailable;
    for (const Part& part : parts) {
      // byteSize is the vector's size even when data is null, so a part can report bytes it does
      // not provide; the pointers are valid only while this fixture lives unchanged.
      buffer.buffers.push_back(AudioBuffer{part.channelCount, static_cast<std::uint32_t>(part.bytes.size()),
                                           part.nullData || part.bytes.empty() ? nullptr : part.bytes.data()});
    }
    return buffer;
  }
};

}  // namespace quorix::capture
