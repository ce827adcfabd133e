#pragma once

#include <pulse/stream.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorix::pulse {

// Cuts what a record stream delivers into whole fragments, as the server's memory blocks split it at
// arbitrary points; a remainder short of a fragment waits for the next block. Loop thread only.
class FragmentSplitter {
 public:
  void reset(std::size_t fragment_bytes) {
    fragment_ = fragment_bytes;
    pending_.clear();
    pending_.reserve(fragment_bytes);
  }
  // `whole(std::span<const std::uint8_t>)` gets each whole fragment in order; the span lives for the call.
  template <typename Whole>
  void feed(const std::uint8_t* data, std::size_t size, Whole&& whole) {
    if (fragment_ == 0) return;
    if (!pending_.empty()) {
      const std::size_t take = std::min(fragment_ - pending_.size(), size);
      pending_.insert(pending_.end(), data, data + take);
      data += take;
      size -= take;
      if (pending_.size() < fragment_) return;
      whole(std::span<const std::uint8_t>(pending_));
      pending_.clear();
    }
    for (; size >= fragment_; data += fragment_, size -= fragment_)
      whole(std::span<const std::uint8_t>(data, fragment_));
    pending_.insert(pending_.end(), data, data + size);
  }
  // Everything the stream holds now, through `feed`; holes (nothing recorded) are skipped.
  template <typename Whole>
  void read(pa_stream* stream, Whole&& whole) {
    for (;;) {
      const void* data = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
      if (data != nullptr) feed(static_cast<const std::uint8_t*>(data), size, whole);
      pa_stream_drop(stream);
    }
  }

 private:
  std::size_t fragment_ = 0;
  std::vector<std::uint8_t> pending_;
};

}  // namespace quorix::pulse
