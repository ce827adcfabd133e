// Captures played audio through the helper program and parec side by side, both reading the default
// sink's monitor as 16 kHz mono float in 30 ms fragments, over several runs; prints each run's CPU
// times and the minimum, median and maximum of each reader's CPU and of the helper's ratio to parec.
// CPU is counted only while the audio plays (the scheduler's run time of every thread), so start-up
// and the connection to the server are left out of both.
// Usage: capture_cpu_bench [seconds per run, 30 by default] [runs, 3 by default and at least 3]

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pulse_session.hpp"
#include "support/child_process.hpp"

using quorix::ChildProcess;

namespace {

// The fragment the helper asks for; parec is given the same.
constexpr int kFragmentMs = 30;

struct Reader {
  std::optional<ChildProcess> child;
  std::thread out;
  std::thread err;
  std::size_t bytes = 0;
  bool spoke = false;  // wrote anything: connected and capturing
};

// Run time of every thread of the process, in seconds.
double cpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  double total = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
    unsigned long long ns = 0;
    if (stat >> ns) total += static_cast<double>(ns) / 1e9;
  }
  ::closedir(dir);
  return total;
}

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
    while ((n = ::read(out, buffer, sizeof buffer)) > 0) {
      r.bytes += static_cast<std::size_t>(n);
      r.spoke = true;
    }
    ::close(out);
  });
  r.err = std::thread([err] { quorix::read_all(err); });
}

void finish(Reader& r) {
  r.child->kill();
  r.child->wait();
  r.out.join();
  r.err.join();
}

struct Run {
  double helper = 0;
  double parec = 0;
};

struct Spread {
  double min, median, max;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int runs = argc > 2 ? std::max(3, std::atoi(argv[2])) : 3;
  std::string error;
  auto session = quorix::testing::PulseSession::start(true, error);
  if (!session) {
    std::fprintf(stderr, "no private PulseAudio daemon: %s\n", error.c_str());
    return 1;
  }
  const auto wav = session->dir() / "played.wav";
  auto made = quorix::run_to_completion({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav.string(), "synth",
                                         std::to_string(seconds), "sine", "200-3000", "vol", "0.5"});
  if (!made || made->status != 0) {
    std::fprintf(stderr, "sox failed: %s\n", made ? made->err.c_str() : made.error().c_str());
    return 1;
  }
  const char* build = std::getenv("QUORIX_BUILD_DIR");
  const std::string buildDir = build ? build : QUORIX_BUILD_DIR_DEFAULT;

  std::printf(
      "%d runs of %d s of played audio, read from the default sink's monitor as 16 kHz mono float, "
      "%d ms fragments\n",
      runs, seconds, kFragmentMs);
  std::printf("%-5s %12s %12s %8s %14s %14s\n", "run", "helper cpu s", "parec cpu s", "ratio", "helper bytes",
              "parec bytes");
  std::vector<Run> results;
  for (int run = 1; run <= runs; ++run) {
    Reader helper, parec;
    startReader(helper, {buildDir + "/bin/quorix-system-audio-helper"});
    startReader(parec, {"parec", "--device=" + session->monitorSource(), "--format=float32le", "--rate=16000",
                        "--channels=1", "--latency-msec=" + std::to_string(kFragmentMs), "--raw"});
    // Both connected before the clock starts: the helper says ready, parec writes the monitor's silence.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(helper.spoke && parec.spoke) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!(helper.spoke && parec.spoke)) {
      std::fprintf(stderr, "a reader did not start capturing within 10 s\n");
      return 1;
    }
    const double helperStart = cpuSeconds(helper.child->pid());
    const double parecStart = cpuSeconds(parec.child->pid());
    if (!session->play(wav, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    Run result{cpuSeconds(helper.child->pid()) - helperStart, cpuSeconds(parec.child->pid()) - parecStart};
    finish(helper);
    finish(parec);
    results.push_back(result);
    std::printf("%-5d %12.3f %12.3f %8.2f %14zu %14zu\n", run, result.helper, result.parec,
                result.parec > 0 ? result.helper / result.parec : 0.0, helper.bytes, parec.bytes);
  }

  std::vector<double> helperCpu, parecCpu, ratios;
  for (const Run& r : results) {
    helperCpu.push_back(r.helper * 1000 / seconds);
    parecCpu.push_back(r.parec * 1000 / seconds);
    if (r.parec > 0) ratios.push_back(r.helper / r.parec);
  }
  const auto line = [](const char* name, const Spread& s, const char* format) {
    std::printf("%-26s", name);
    std::printf(format, s.min, s.median, s.max);
    std::printf("\n");
  };
  std::printf("%-26s %10s %10s %10s\n", "", "min", "median", "max");
  line("helper cpu ms per s", spread(helperCpu), " %10.2f %10.2f %10.2f");
  line("parec cpu ms per s", spread(parecCpu), " %10.2f %10.2f %10.2f");
  if (!ratios.empty()) line("helper / parec (aim 1.2)", spread(ratios), " %10.2f %10.2f %10.2f");
  return 0;
}
