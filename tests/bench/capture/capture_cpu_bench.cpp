// Captures played audio through the helper program, the embedded script and parec reading the same
// monitor at the same format, and prints their CPU times and the helper's ratio to parec.
// Usage: capture_cpu_bench [seconds]   (30 by default)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pulse_session.hpp"
#include "support/child_process.hpp"

using quorix::ChildProcess;

namespace {

struct Reader {
  std::optional<ChildProcess> child;
  std::thread out;
  std::thread err;
  std::size_t bytes = 0;
  double cpuSeconds = 0;
};

void startReader(Reader& r, const std::vector<std::string>& argv) {
  auto started = ChildProcess::spawn(argv);
  if (!started) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), started.error().c_str());
    std::exit(1);
  }
  r.child = std::move(*started);
  const int out = r.child->take_stdout();
  const int err = r.child->take_stderr();
  r.out = std::thread([&r, out] {
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(out, buffer, sizeof buffer)) > 0) r.bytes += static_cast<std::size_t>(n);
    ::close(out);
  });
  r.err = std::thread([err] { quorix::read_all(err); });
}

void finish(Reader& r) {
  r.child->kill();
  int status = 0;
  rusage usage{};
  ::wait4(r.child->pid(), &status, 0, &usage);
  r.out.join();
  r.err.join();
  r.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  std::string error;
  auto session = quorix::testing::PulseSession::start(true, error);
  if (!session) {
    std::fprintf(stderr, "no private PulseAudio daemon: %s\n", error.c_str());
    return 1;
  }
  const auto wav = session->dir() / "played.wav";
  auto made = quorix::run_to_completion({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav.string(),
                                         "synth", std::to_string(seconds), "sine", "200-3000", "vol", "0.5"});
  if (!made || made->status != 0) {
    std::fprintf(stderr, "sox failed: %s\n", made ? made->err.c_str() : made.error().c_str());
    return 1;
  }
  const char* build = std::getenv("QUORIX_BUILD_DIR");
  const std::string buildDir = build ? build : QUORIX_BUILD_DIR_DEFAULT;

  Reader helper, script, parec;
  startReader(helper, {buildDir + "/bin/quorix-system-audio-helper"});
  startReader(script,
              {"/usr/bin/python3", std::string(QUORIX_SOURCE_DIR) + "/scripts/system_audio_capture.py"});
  startReader(parec, {"parec", "--device=" + session->monitorSource(), "--format=float32le", "--rate=16000",
                      "--channels=1", "--latency-msec=30", "--raw"});
  if (!session->play(wav, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  finish(helper);
  finish(script);
  finish(parec);

  std::printf("captured %d s of played audio (16 kHz mono float from the default sink's monitor)\n", seconds);
  std::printf("%-28s %10s %12s\n", "reader", "cpu s", "output bytes");
  std::printf("%-28s %10.3f %12zu\n", "quorix-system-audio-helper", helper.cpuSeconds, helper.bytes);
  std::printf("%-28s %10.3f %12zu\n", "system_audio_capture.py", script.cpuSeconds, script.bytes);
  std::printf("%-28s %10.3f %12zu\n", "parec", parec.cpuSeconds, parec.bytes);
  if (parec.cpuSeconds > 0) {
    std::printf("helper / parec CPU time ratio: %.2f\n", helper.cpuSeconds / parec.cpuSeconds);
    std::printf("script / parec CPU time ratio: %.2f\n", script.cpuSeconds / parec.cpuSeconds);
  }
  return 0;
}
