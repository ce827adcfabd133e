#pragma once

// A private PulseAudio daemon for tests and benchmarks: its own runtime folder and socket, a null sink
// as default sink (or no sink at all), and this process's environment pointed at it so that every
// client started from here, in process or as a child, reaches it and nothing else.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace quorix::capture::testing {

constexpr const char* kSinkName = "quorix_capture_sink";

class PulseSession {
 public:
  // Fails (with the reason) when pulseaudio is absent or does not come up within a few seconds.
  static std::unique_ptr<PulseSession> start(bool withSink, std::string& error);
  ~PulseSession();

  const std::filesystem::path& dir() const { return dir_; }
  std::string monitorSource() const { return std::string(kSinkName) + ".monitor"; }
  // Ends the daemon now, as a server that goes away would.
  void kill();

 private:
  PulseSession() = default;
  std::filesystem::path dir_;
  std::optional<ChildProcess> daemon_;
};

// A WAV file's 16-bit samples and rate.
struct Wave {
  int rate = 0;
  std::vector<std::int16_t> samples;
};
std::optional<Wave> readWave(const std::filesystem::path& path);

// espeak-ng speech into a WAV file.
bool speak(const std::string& text, const std::filesystem::path& wav, std::string& error);
// Plays the file into the private sink and returns when it has been played.
bool play(const std::filesystem::path& wav, std::string& error);

// The part of `samples` between the first and the last sample louder than `threshold`.
struct Span {
  std::size_t first = 0;
  std::size_t count = 0;
  double rms = 0;
};
Span loudSpan(const std::vector<std::int16_t>& samples, int threshold);

}  // namespace quorix::capture::testing
