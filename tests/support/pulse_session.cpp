/*
 * Starts a private pulseaudio daemon in a fresh temporary folder and drives pactl, paplay and
 * espeak-ng against it, along with WAV and tone helpers for checking what was played. start first
 * resolves every tool on PATH. It then writes a daemon script with a unix socket and the requested
 * null sinks, points this process's environment (HOME, the XDG and PULSE variables, the session
 * bus) at the folder, spawns the daemon and polls pactl info until it answers. The session owns
 * the daemon child and the folder. The sample helpers work on 16-bit mono data and share no state
 * with the session.
 */
#include "pulse_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include "support/temp_file.hpp"

namespace quorix::testing {

namespace {

// A daemon that starts at all answers well within this on a loaded machine.
constexpr auto kStartLimit = std::chrono::seconds(60);

// The program's full path on PATH, or nothing.
std::string onPath(const std::string& program) {
  // Splits PATH on colons and returns the first dir/program that this process may execute. Empty
  // entries are skipped, and an unset PATH matches nothing. Example: with PATH "/a::/b" it tries
  // /a, skips the empty middle entry, then tries /b.
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  std::size_t start = 0;
  // The <= lets the entry after the last colon be read; the npos check below is what ends the
  // loop.
  while (start <= rest.size()) {
    const std::size_t end = rest.find(':', start);
    const std::string dir = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return dir + "/" + program;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

std::string sinkLine(const NullSink& sink) {
  // Builds one module-null-sink line of the daemon script. Channels, format and description are
  // added only when set, so the daemon's own defaults apply otherwise. The description is quoted
  // inside sink_properties so that a value with spaces stays one property.
  std::string line = "load-module module-null-sink sink_name=" + sink.name + " rate=" + std::to_string(sink.rate);
  if (sink.channels > 0) line += " channels=" + std::to_string(sink.channels);
  if (!sink.format.empty()) line += " format=" + sink.format;
  if (!sink.description.empty()) line += " sink_properties='device.description=\"" + sink.description + "\"'";
  return line + "\n";
}

// The stream is a temporary, so the file is flushed and closed before this returns; write errors
// are not reported.
void writeFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

std::unique_ptr<PulseSession> PulseSession::start(bool withSink, std::string& error) {
  PulseOptions options;
  if (withSink) {
    // Channels 0 and an empty format leave the channel count and sample format to the daemon.
    options.sinks.push_back(NullSink{kSinkName, "", 48000, 0, ""});
    options.default_sink = kSinkName;
  }
  return start(options, error);
}

std::unique_ptr<PulseSession> PulseSession::start(const PulseOptions& options, std::string& error) {
  std::unique_ptr<PulseSession> session(new PulseSession());
  std::string pulseaudio;
  // Every tool is looked up before the folder or the daemon exists, so a missing tool fails with
  // nothing left behind. The pointers fill the local pulseaudio path and the session's three tool
  // paths.
  for (auto [program, path] : {std::pair{"pulseaudio", &pulseaudio}, std::pair{"pactl", &session->pactl_},
                               std::pair{"paplay", &session->paplay_}, std::pair{"espeak-ng", &session->espeak_}}) {
    *path = onPath(program);
    if (path->empty()) {
      error = std::string(program) + " is not installed (tools/install-deps installs it)";
      return nullptr;
    }
  }
  // Read once: a test may point TMPDIR into a session's folder, which goes with the session.
  static const std::filesystem::path base = temp_dir();
  // mkdtemp replaces the trailing XXXXXX in place, which is why pattern is a mutable string passed
  // through data().
  std::string pattern = (base / "quorix-pulse-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = std::strerror(errno);
    return nullptr;
  }
  session->dir_ = pattern;
  const auto socket = session->dir_ / "native";
  // auth-anonymous=1 lets clients connect on the socket without authentication.
  std::string config = "load-module module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1\n";
  for (const auto& sink : options.sinks) config += sinkLine(sink);
  if (!options.default_sink.empty()) config += "set-default-sink " + options.default_sink + "\n";
  if (!options.default_source.empty()) config += "set-default-source " + options.default_source + "\n";
  writeFile(session->dir_ / "daemon.pa", config);
  // Clients started from here never start a daemon of their own.
  writeFile(session->dir_ / "client.conf", "autospawn = no\n");

  // From here on the process environment points at this folder, so every later client finds this
  // daemon. The destructor does not restore these variables.
  const std::string dir = session->dir_.string();
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  ::setenv("PULSE_RUNTIME_PATH", dir.c_str(), 1);
  ::setenv("PULSE_STATE_PATH", dir.c_str(), 1);
  ::setenv("PULSE_CLIENTCONFIG", (session->dir_ / "client.conf").c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
  // A daemon on a session bus takes the bus's PulseAudio name, so a second daemon there would refuse to run.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (session->dir_ / "no-bus").string()).c_str(), 1);

  // -n skips the default script so that only daemon.pa loads. --exit-idle-time=-1 keeps the daemon
  // alive with no clients. The log goes to daemon.log, which the start errors point to.
  std::vector<std::string> argv = {pulseaudio,
                                   "-n",
                                   "--daemonize=no",
                                   "--exit-idle-time=-1",
                                   "--use-pid-file=no",
                                   "--system=false",
                                   "--log-target=file:" + (session->dir_ / "daemon.log").string(),
                                   "-F",
                                   (session->dir_ / "daemon.pa").string()};
  if (options.disable_shm) argv.push_back("--disable-shm=yes");
  auto daemon = ChildProcess::spawn(argv);
  if (!daemon) {
    error = daemon.error();
    return nullptr;
  }
  // Stored before polling, so the destructor ends the daemon on every failing return below.
  session->daemon_ = std::move(*daemon);

  // Polls every 50 ms until pactl info succeeds. A daemon that exits first fails at once rather
  // than waiting out the 60 s limit.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (session->daemon_->try_wait()) {
      error = "pulseaudio ended at start; see " + (session->dir_ / "daemon.log").string();
      return nullptr;
    }
    std::string ignored;
    // pactl's error text is dropped here; only success matters while waiting.
    if (session->pactl({"info"}, ignored)) return session;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error = "pulseaudio did not answer within the start limit";
  return nullptr;
}

void PulseSession::kill() {
  // A session without a daemon does nothing; otherwise the child is killed and then reaped by
  // wait.
  if (!daemon_) return;
  daemon_->kill();
  daemon_->wait();
}

PulseSession::~PulseSession() {
  kill();
  std::error_code ignored;
  // Errors go to ignored so the destructor does not throw; a session that failed before mkdtemp
  // has an empty dir_ and removes nothing.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

// Reads the whole file, checks the RIFF/WAVE magic, then walks the chunks from offset 12. Each
// chunk is an id, a 4-byte size read in host byte order, and a body. Only 16-bit mono data is
// returned, and fmt must precede data, because bits and channels are still 0 until it is read.
std::optional<Wave> readWave(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return std::nullopt;
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  Wave wave;
  int bits = 0;
  int channels = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    // A data size that is zero, 0xFFFFFFFF or past the end is clamped to the rest of the file.
    // Example: in a 1000-byte file with the body at 44, size becomes 956, giving 478 samples.
    std::size_t size = u32(at + 4);
    const std::size_t body = at + 8;
    // Streamed WAV files leave the data size open.
    if (id == "data" && (size == 0xFFFFFFFF || size == 0 || body + size > bytes.size())) size = bytes.size() - body;
    // In the fmt layout the channel count sits at body offset 2, the sample rate at 4 and bits per
    // sample at 14.
    if (id == "fmt " && size >= 16) {
      std::uint16_t c, b;
      std::memcpy(&c, bytes.data() + body + 2, 2);
      std::memcpy(&b, bytes.data() + body + 14, 2);
      channels = c;
      bits = b;
      wave.rate = static_cast<int>(u32(body + 4));
    } else if (id == "data") {
      if (bits != 16 || channels != 1) return std::nullopt;
      // An odd byte count loses its last byte.
      wave.samples.resize(size / 2);
      std::memcpy(wave.samples.data(), bytes.data() + body, wave.samples.size() * 2);
      return wave;
    }
    // Chunks are padded to even length, so an odd size skips one extra byte.
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

bool PulseSession::speak(const std::string& text, const std::filesystem::path& wav, std::string& error) const {
  // espeak-ng -w writes the speech to the file instead of playing it; a nonzero exit reports
  // espeak's error output.
  auto done = run_to_completion({espeak_, "-w", wav.string(), text});
  if (!done)
    error = done.error();
  else if (done->status != 0)
    error = "espeak-ng failed: " + done->err;
  return done && done->status == 0;
}

bool PulseSession::play(const std::filesystem::path& wav, std::string& error, const std::string& device,
                        int latency_msec) const {
  // The device defaults to the session sink; a latency of 0 or less leaves paplay's own choice.
  std::vector<std::string> argv = {paplay_, "--device=" + device};
  if (latency_msec > 0) argv.push_back("--latency-msec=" + std::to_string(latency_msec));
  argv.push_back(wav.string());
  auto done = run_to_completion(argv);
  if (!done)
    error = done.error();
  else if (done->status != 0)
    error = "paplay failed: " + done->err;
  return done && done->status == 0;
}

std::optional<std::string> PulseSession::pactl(const std::vector<std::string>& args, std::string& error) const {
  // Reaches the session daemon through PULSE_SERVER. A spawn failure and a nonzero exit both fill
  // error and return nothing.
  std::vector<std::string> argv = {pactl_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto done = run_to_completion(argv);
  if (!done) {
    error = done.error();
    return std::nullopt;
  }
  if (done->status != 0) {
    error = "pactl failed: " + done->err;
    return std::nullopt;
  }
  return done->out;
}

bool writeWave(const std::filesystem::path& path, const std::vector<std::int16_t>& samples, int rate) {
  // Writes the 44-byte canonical header and then the samples in host byte order. Example: 48000
  // samples at 48000 Hz give 96000 data bytes, a RIFF size of 96036 and a byte rate of 96000.
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(static_cast<std::uint32_t>(rate));
  // The byte rate is the rate times 2 bytes per mono 16-bit frame; the next field is the block
  // align of 2.
  u32(static_cast<std::uint32_t>(rate) * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
  // False if any write failed, since stream error flags stay set.
  return static_cast<bool>(out);
}

std::vector<std::int16_t> sineTone(double frequency, int rate, double seconds, int amplitude) {
  // The sample count truncates seconds times rate, so 0.5 s at 48000 Hz gives 24000 samples, each
  // the rounded value of amplitude*sin(2*pi*f*i/rate).
  std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * M_PI * frequency * i / rate)));
  }
  return samples;
}

Pitch measurePitch(const std::vector<std::int16_t>& samples, int threshold) {
  // Longer than the quiet around any crossing of a tone this loud: a stretch of silence.
  constexpr std::size_t kSilence = 16;
  struct Crossing {
    double at;
    bool afterSilence;
  };
  std::vector<Crossing> crossings;
  // armed is set when a sample drops below -threshold and is cleared at each crossing, so wobbles
  // near zero count as no crossing. silence records whether 16 quiet samples in a row came since
  // the last crossing.
  bool armed = false;
  bool silence = false;
  std::size_t quiet = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    quiet = std::abs(samples[i]) < threshold ? quiet + 1 : 0;
    if (quiet >= kSilence) silence = true;
    if (samples[i] < -threshold) armed = true;
    if (armed && samples[i - 1] < 0 && samples[i] >= 0) {
      const double before = samples[i - 1];
      // Interpolates linearly between the two samples: before=-100 and after=300 put the crossing
      // at i-1+0.25.
      crossings.push_back({static_cast<double>(i - 1) + before / (before - samples[i]), silence});
      armed = false;
      silence = false;
    }
  }
  std::vector<double> inSound;
  // A distance whose later crossing followed silence spans a gap rather than a period, so it is
  // left out.
  for (std::size_t k = 1; k < crossings.size(); ++k) {
    if (!crossings[k].afterSilence) inSound.push_back(crossings[k].at - crossings[k - 1].at);
  }
  Pitch pitch;
  if (inSound.empty()) return pitch;
  std::vector<double> sorted = inSound;
  // nth_element finds the upper median without a full sort; with 4 distances it picks the third
  // smallest.
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
  pitch.period = sorted[sorted.size() / 2];
  double energy = 0;
  std::size_t counted = 0;
  for (std::size_t k = 1; k < crossings.size(); ++k) {
    if (crossings[k].afterSilence) continue;
    const double distance = crossings[k].at - crossings[k - 1].at;
    // Only distances within 10% of the median count, and only their samples feed rms: a 100-sample
    // median accepts distances from 90 to 110.
    if (std::abs(distance - pitch.period) > 0.1 * pitch.period) continue;
    ++pitch.periods;
    // Covers the samples from just after the earlier crossing through the later crossing's floor,
    // which is one whole period.
    for (auto i = static_cast<std::size_t>(crossings[k - 1].at) + 1; i <= static_cast<std::size_t>(crossings[k].at);
         ++i) {
      energy += static_cast<double>(samples[i]) * samples[i];
      ++counted;
    }
  }
  pitch.rms = counted > 0 ? std::sqrt(energy / static_cast<double>(counted)) : 0;
  return pitch;
}

Span loudSpan(const std::vector<std::int16_t>& samples, int threshold) {
  // first starts at size as a not-found mark, so a signal never louder than threshold returns the
  // zero Span. The rms includes the quiet samples between the first and last loud ones.
  Span span;
  std::size_t first = samples.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > threshold) {
      if (first == samples.size()) first = i;
      last = i;
    }
  }
  if (first == samples.size()) return span;
  span.first = first;
  span.count = last - first + 1;
  double energy = 0;
  for (std::size_t i = first; i <= last; ++i) energy += static_cast<double>(samples[i]) * samples[i];
  span.rms = std::sqrt(energy / static_cast<double>(span.count));
  return span;
}

}  // namespace quorix::testing
