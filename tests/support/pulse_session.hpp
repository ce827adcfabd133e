#pragma once

// A private PulseAudio daemon for tests and benchmarks: its own runtime folder and socket, the null
// sinks it is asked for, and this process's environment pointed at it so that every client started
// from here, in process or as a child, reaches it and nothing else.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace quorix::testing {

// The sink of PulseSession::start(true, ...).
constexpr const char* kSinkName = "quorix_capture_sink";

struct NullSink {
  std::string name;
  std::string description;  // device.description; the daemon's own when empty
  int rate = 48000;
  int channels = 0;    // the daemon's default when 0
  std::string format;  // "s16le", "float32le", ...; the daemon's default when empty
};

struct PulseOptions {
  std::vector<NullSink> sinks;
  std::string default_sink;    // by name; the daemon's choice when empty
  std::string default_source;  // by name, "<sink>.monitor" for a sink's monitor
  bool disable_shm = false;
};

class PulseSession {
 public:
  // Fails (with the reason) when pulseaudio is absent or does not come up within a few seconds.
  static std::unique_ptr<PulseSession> start(const PulseOptions& options, std::string& error);
  // One 48 kHz null sink as the default sink, or no sink at all.
  static std::unique_ptr<PulseSession> start(bool withSink, std::string& error);
  ~PulseSession();

  const std::filesystem::path& dir() const { return dir_; }
  std::string monitorSource() const { return std::string(kSinkName) + ".monitor"; }
  // Ends the daemon now, as a server that goes away would.
  void kill();

  // The tools are found at start, so they keep working for a test that empties PATH.
  // espeak-ng speech into a WAV file.
  bool speak(const std::string& text, const std::filesystem::path& wav, std::string& error) const;
  // Plays the file into a sink and returns when it has been played.
  bool play(const std::filesystem::path& wav, std::string& error, const std::string& device = kSinkName,
            int latency_msec = 0) const;
  // pactl's output, or nothing when it failed.
  std::optional<std::string> pactl(const std::vector<std::string>& args, std::string& error) const;

 private:
  PulseSession() = default;
  std::filesystem::path dir_;
  std::optional<ChildProcess> daemon_;
  std::string pactl_, paplay_, espeak_;
};

// A WAV file's 16-bit mono samples and rate.
struct Wave {
  int rate = 0;
  std::vector<std::int16_t> samples;
};
std::optional<Wave> readWave(const std::filesystem::path& path);

// Writes 16-bit mono samples as a WAV file.
bool writeWave(const std::filesystem::path& path, const std::vector<std::int16_t>& samples, int rate);
// A sine tone of 16-bit mono samples.
std::vector<std::int16_t> sineTone(double frequency, int rate, double seconds, int amplitude);

// A tone as heard, read from where its rising zero crossings fall (those with the signal swinging
// below -threshold before). A player that runs dry inserts silence and may drop or shift a little
// around it, which moves hardly a crossing; a wrong rate moves them all. So the rate is measured by
// the pitch, never by how long the sound lasted.
struct Pitch {
  double period = 0;        // in samples: the median distance of neighbouring crossings in sound
  std::size_t periods = 0;  // distances within a tenth of it
  double rms = 0;           // of the samples in those periods
};
Pitch measurePitch(const std::vector<std::int16_t>& samples, int threshold);

// The part of `samples` between the first and the last sample louder than `threshold`.
struct Span {
  std::size_t first = 0;
  std::size_t count = 0;
  double rms = 0;
};
Span loudSpan(const std::vector<std::int16_t>& samples, int threshold);

}  // namespace quorix::testing
