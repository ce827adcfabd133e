/*
 * Turns raw input buffers into the two events the pages receive: a float waveform and base64
 * 16-bit PCM, both mono at 16 kHz. Each buffer is downmixed, rate-changed by picking the nearest
 * earlier sample, and converted between float and 16-bit. The result is then written straight into
 * JSON text. The input handler is chosen by the stream's sample format; it reads the channel's
 * active flag and drops the buffer while the flag is clear. The Json-returning builders produce
 * the same members as the text writers, which avoid building a Json tree.
 */
#include "audio/conversion.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <type_traits>

#include "audio/diagnostics.hpp"
#include "support/base64.hpp"
#include "support/json_text.hpp"

namespace quorix::audio {

namespace {

constexpr std::uint64_t kTargetRate = 16000;

// Changes the rate by picking samples, not by filtering. Output sample i takes input sample
// floor(i*r/16000), clamped to the last input. A rate of 0 or 16000 returns the input unchanged,
// and an empty input gives an empty output.
template <typename T>
std::vector<T> pick_16k(std::span<const T> samples, std::uint32_t sample_rate) {
  const std::uint64_t n = samples.size();
  if (n == 0) return {};
  if (sample_rate == 0 || sample_rate == kTargetRate) return {samples.begin(), samples.end()};
  const std::uint64_t r = sample_rate;
  // Rounds to the nearest count and gives at least one sample. For example, 441 samples at 44100
  // Hz give (7056000+22050)/44100 = 160, and output index 1 takes input index 2.
  std::uint64_t m = (n * kTargetRate + r / 2) / r;
  if (m == 0) m = 1;
  std::vector<T> out;
  out.reserve(m);
  for (std::uint64_t i = 0; i < m; ++i) {
    const std::uint64_t pos = i * r / kTargetRate;
    out.push_back(samples[pos < n - 1 ? pos : n - 1]);
  }
  return out;
}

}  // namespace

// Averages each frame of interleaved samples, dividing a trailing partial frame by the samples it
// has; the division truncates toward zero. For example, the stereo pair {100, -301} gives -100.
// Even at 65535 channels, the sum of 16-bit samples stays inside int32.
std::vector<std::int16_t> downmix_to_mono(std::span<const std::int16_t> samples, std::uint16_t channels) {
  if (channels <= 1) return {samples.begin(), samples.end()};
  std::vector<std::int16_t> out;
  out.reserve(samples.size() / channels + 1);
  for (std::size_t i = 0; i < samples.size(); i += channels) {
    const std::size_t len = std::min<std::size_t>(channels, samples.size() - i);
    std::int32_t sum = 0;
    for (std::size_t k = 0; k < len; ++k) sum += samples[i + k];
    out.push_back(static_cast<std::int16_t>(sum / static_cast<std::int32_t>(len)));
  }
  return out;
}

std::vector<float> downmix_to_mono_f32(std::span<const float> samples, std::uint16_t channels) {
  if (channels <= 1) return {samples.begin(), samples.end()};
  std::vector<float> out;
  out.reserve(samples.size() / channels + 1);
  for (std::size_t i = 0; i < samples.size(); i += channels) {
    const std::size_t len = std::min<std::size_t>(channels, samples.size() - i);
    // -0.0 is the float additive identity, so a frame of negative zeros averages to -0.0; any
    // other frame gives the plain sum.
    float sum = -0.0f;
    for (std::size_t k = 0; k < len; ++k) sum += samples[i + k];
    out.push_back(sum / static_cast<float>(len));
  }
  return out;
}

std::vector<std::int16_t> resample_to_16k(std::span<const std::int16_t> samples, std::uint32_t sample_rate) {
  return pick_16k(samples, sample_rate);
}

std::vector<float> resample_to_16k_f32(std::span<const float> samples, std::uint32_t sample_rate) {
  return pick_16k(samples, sample_rate);
}

std::int16_t float_to_pcm(float value) {
  if (std::isnan(value)) return 0;
  float scaled = value * 32767.0f;
  if (scaled < -32768.0f) scaled = -32768.0f;
  if (scaled > 32767.0f) scaled = 32767.0f;
  return static_cast<std::int16_t>(scaled);
}

Json json_f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest text that reads back as this float, so the pages see 0.1 rather than its double.
  char buffer[32];
  // to_chars gives the shortest decimal that reads back as this float. Parsing it as a double
  // keeps 0.1 rather than 0.10000000149011612.
  const auto res = std::to_chars(buffer, buffer + sizeof buffer, value);
  double shortest = 0;
  std::from_chars(buffer, res.ptr, shortest);
  return shortest;
}

Json waveform_payload(const std::string& channel, std::span<const float> samples) {
  Json values = Json::array();
  auto& array = values.get_ref<Json::array_t&>();
  array.reserve(samples.size());
  for (float v : samples) array.push_back(json_f32(v));
  Json payload = Json::object();
  payload["channel"] = channel;
  payload["samples"] = std::move(values);
  return payload;
}

Json pcm_payload(const std::string& channel, std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (std::int16_t s : samples) {
    // Little-endian bytes: -2 is 0xFFFE and is written as FE FF.
    const auto u = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  Json payload = Json::object();
  payload["channel"] = channel;
  payload["data"] = base64_encode(bytes.data(), bytes.size());
  return payload;
}

namespace {

// Room for the members around the variable parts.
constexpr std::size_t kPayloadFrame = 32;

// Escapes the channel name and writes up to and including `key`. The callers append the values and
// the closing characters.
std::string payload_head(const std::string& channel, const char* key, std::size_t rest) {
  std::string text;
  text.reserve(kPayloadFrame + channel.size() + rest);
  text += "{\"channel\":";
  append_json_string(text, channel);
  text += key;
  return text;
}

}  // namespace

// The same text as the general writer gives for the payloads above, written straight into one buffer.
std::string waveform_payload_text(const std::string& channel, std::span<const float> samples) {
  // Reserves one number plus one comma per sample.
  std::string text = payload_head(channel, ",\"samples\":[", samples.size() * (kNumberTextMax + 1));
  char buffer[kNumberTextMax];
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i > 0) text += ',';
    // Non-finite samples become null, as json_f32 writes them.
    if (std::isfinite(samples[i])) {
      text.append(buffer, write_number(buffer, samples[i], NumberLayout::JsonLibrary));
    } else {
      text += "null";
    }
  }
  text += "]}";
  return text;
}

std::string pcm_payload_text(const std::string& channel, std::span<const std::int16_t> samples) {
  const std::size_t bytes = samples.size() * 2;
  std::string text = payload_head(channel, ",\"data\":\"", base64_length(bytes));
  // Little-endian 16-bit values, which is their memory order here.
  static_assert(std::endian::native == std::endian::little);
  // The samples' own memory is encoded as bytes; the static_assert makes that order little-endian.
  base64_append(text, reinterpret_cast<const std::uint8_t*>(samples.data()), bytes);
  text += "\"}";
  return text;
}

std::string pcm_payload_text(const std::string& channel, std::string_view base64) {
  // This overload takes text that is already base64; the two extra bytes reserved are for its
  // quotes.
  std::string text = payload_head(channel, ",\"data\":", base64.size() + 2);
  append_json_string(text, base64);
  text += '}';
  return text;
}

// A failed emission is ignored on every path.
void emit_pcm_base64(AppHandle& app, std::span<const std::int16_t> samples, const std::string& channel) {
  (void)app.emit_text(kPcmEvent, pcm_payload_text(channel, samples));
}

void emit_waveform(AppHandle& app, std::span<const float> samples, const std::string& channel) {
  (void)app.emit_text(kWaveformEvent, waveform_payload_text(channel, samples));
}

void process_i16_samples(AppHandle& app, std::span<const std::int16_t> samples, const std::string& channel,
                         std::uint32_t sample_rate, std::uint16_t channels) {
  const auto mono = downmix_to_mono(samples, channels);
  const auto pcm = resample_to_16k(mono, sample_rate);
  std::vector<float> wave;
  wave.reserve(pcm.size());
  // Dividing by 32767 maps -32768 slightly below -1.0. For example, 16384 gives about 0.50002.
  for (std::int16_t s : pcm) wave.push_back(static_cast<float>(s) / 32767.0f);
  emit_waveform(app, wave, channel);
  emit_pcm_base64(app, pcm, channel);
}

void process_u16_samples(AppHandle& app, std::span<const std::uint16_t> samples, const std::string& channel,
                         std::uint32_t sample_rate, std::uint16_t channels) {
  std::vector<std::int16_t> signed_samples;
  signed_samples.reserve(samples.size());
  for (std::uint16_t s : samples)
    signed_samples.push_back(static_cast<std::int16_t>(static_cast<std::int32_t>(s) - 32768));
  process_i16_samples(app, signed_samples, channel, sample_rate, channels);
}

void process_f32_samples(AppHandle& app, std::span<const float> samples, const std::string& channel,
                         std::uint32_t sample_rate, std::uint16_t channels) {
  const auto mono = downmix_to_mono_f32(samples, channels);
  const auto wave = resample_to_16k_f32(mono, sample_rate);
  std::vector<std::int16_t> pcm;
  pcm.reserve(wave.size());
  for (float v : wave) pcm.push_back(float_to_pcm(v));
  // The waveform carries the float values as they are, while the PCM is clamped by float_to_pcm.
  emit_waveform(app, wave, channel);
  emit_pcm_base64(app, pcm, channel);
}

// The handler copies `state` and `channel`, so it does not depend on the caller's objects. An
// unlisted format gives an empty handler.
audio_input::DataHandler input_data_callback(const std::string& channel, audio_input::SampleFormat format,
                                             InputStreamCallback state) {
  using audio_input::SampleFormat;
  // Each handler reads its channel's flag once per buffer and converts only while it is set.
  const auto make = [&]<typename T>(void (*process)(AppHandle&, std::span<const T>, const std::string&, std::uint32_t,
                                                    std::uint16_t)) -> audio_input::DataHandler {
    return [state, channel, process](const audio_input::SampleData& data) {
      if (!state.active->get()) return;
      // A buffer whose sample type is not T is skipped without a report.
      if (const auto* samples = std::get_if<std::span<const T>>(&data)) {
        process(*state.app, *samples, channel, state.sample_rate, state.channels);
      }
    };
  };
  switch (format) {
    case SampleFormat::I16:
      return make.operator()<std::int16_t>(&process_i16_samples);
    case SampleFormat::U16:
      return make.operator()<std::uint16_t>(&process_u16_samples);
    case SampleFormat::F32:
      return make.operator()<float>(&process_f32_samples);
    default:
      return nullptr;
  }
}

void report_microphone_stream_error(const std::string& error) { print_err("麦克风流错误: " + error); }

void report_system_stream_error(const std::string& error) { print_err("系统音频流错误: " + error); }

}  // namespace quorix::audio
