#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/shared_flag.hpp"
#include "platform/linux/audio/audio_input.hpp"
#include "support/app_handle.hpp"

namespace quorix::audio {

inline constexpr const char* kPcmEvent = "audio_pcm_base64";
inline constexpr const char* kWaveformEvent = "audio_waveform";

std::vector<std::int16_t> downmix_to_mono(std::span<const std::int16_t> samples, std::uint16_t channels);
std::vector<std::int16_t> resample_to_16k(std::span<const std::int16_t> samples, std::uint32_t sample_rate);
std::vector<float> downmix_to_mono_f32(std::span<const float> samples, std::uint16_t channels);
std::vector<float> resample_to_16k_f32(std::span<const float> samples, std::uint32_t sample_rate);
std::int16_t float_to_pcm(float value);

// Payloads of the two audio events.
Json waveform_payload(const std::string& channel, std::span<const float> samples);
Json pcm_payload(const std::string& channel, std::span<const std::int16_t> samples);
// The same payloads as text, each in one allocation: what the events carry many times a second.
std::string waveform_payload_text(const std::string& channel, std::span<const float> samples);
std::string pcm_payload_text(const std::string& channel, std::span<const std::int16_t> samples);
// With Base64 text that another process wrote.
std::string pcm_payload_text(const std::string& channel, std::string_view base64);
// The JSON number of a single-precision value in its shortest form, null when not finite.
Json json_f32(float value);

void emit_pcm_base64(AppHandle& app, std::span<const std::int16_t> samples, const std::string& channel);
void emit_waveform(AppHandle& app, std::span<const float> samples, const std::string& channel);

void process_i16_samples(AppHandle& app, std::span<const std::int16_t> samples, const std::string& channel,
                         std::uint32_t sample_rate, std::uint16_t channels);
void process_u16_samples(AppHandle& app, std::span<const std::uint16_t> samples, const std::string& channel,
                         std::uint32_t sample_rate, std::uint16_t channels);
void process_f32_samples(AppHandle& app, std::span<const float> samples, const std::string& channel,
                         std::uint32_t sample_rate, std::uint16_t channels);

// State of one stream's data handler.
struct InputStreamCallback {
  AppHandle* app = nullptr;
  std::shared_ptr<SharedFlag> active;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// The data handler for a stream of the given format and channel ("mic" or "system"); nothing for a
// format without a handler.
audio_input::DataHandler input_data_callback(const std::string& channel, audio_input::SampleFormat format,
                                             InputStreamCallback state);

void report_microphone_stream_error(const std::string& error);
void report_system_stream_error(const std::string& error);

}  // namespace quorix::audio
