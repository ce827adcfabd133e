// 60 s of 48 kHz stereo float audio in 30 ms buffers through the conversion and the two events,
// each payload serialised and wrapped in the page script as the shell does. Reports CPU time per second
// of audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/conversion.hpp"
#include "shell/bridge_script.hpp"

namespace {

class SerialisingApp final : public quorix::AppHandle {
 public:
  std::size_t bytes = 0;
  bool emit(const std::string& event, const quorix::Json& payload) override {
    return emit_text(event, payload.dump(-1, ' ', false, quorix::Json::error_handler_t::replace));
  }
  bool emit_text(const std::string& event, const std::string& json) override {
    bytes += quorix::shell::event_record(event, json).size();
    return true;
  }
  std::filesystem::path resource_dir() const override { return {}; }
  std::filesystem::path executable_dir() const override { return {}; }
};

constexpr int kSeconds = 60;
constexpr int kRate = 48000;
// 30 ms buffers, as the input layer hands them on.
constexpr int kFrames = kRate * 30 / 1000;
constexpr int kBuffers = kSeconds * 1000 / 30;

void BM_SixtySecondsStereoFloat48k(benchmark::State& state) {
  std::vector<float> buffer(kFrames * 2);
  for (int i = 0; i < kFrames; ++i) {
    const float v = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
    buffer[2 * i] = v;
    buffer[2 * i + 1] = -v;
  }
  SerialisingApp app;
  for (auto _ : state) {
    for (int b = 0; b < kBuffers; ++b) quorix::audio::process_f32_samples(app, buffer, "system", kRate, 2);
    benchmark::DoNotOptimize(app.bytes);
  }
  state.counters["cpu_per_audio_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["payload_bytes_per_audio_second"] =
      static_cast<double>(app.bytes) / (static_cast<double>(state.iterations()) * kSeconds);
}
BENCHMARK(BM_SixtySecondsStereoFloat48k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
