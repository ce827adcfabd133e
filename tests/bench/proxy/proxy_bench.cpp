// 1,000 sequential and 1,000 concurrent proxy_request calls against a loopback server, each set
// timed beside the same requests made by the curl command-line tool, one process per request.
//   proxy_bench [count]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "main/dispatcher.hpp"
#include "proxy/proxy_request.hpp"
#include "test_server.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed wall time on the monotonic clock, in seconds as a double.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Starts one curl fetching url without waiting for it; stdout and stderr go to /dev/null, so only
// the exit status counts. Returns -1 when the spawn fails.
pid_t spawn_curl(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", url};
  std::vector<char*> argv;
  // data() yields the non-const char* that argv needs; the pointers stay valid because args lives
  // until this function returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Reaps pid and reports success only for a normal exit with status 0; a pid of -1 from a failed
// spawn is false without calling waitpid.
bool wait_ok(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorix;
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  // Concurrent calls hold a socket at each end per call.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  // Clears the proxy variables so curl connects straight to the loopback server instead of through
  // a proxy.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);

  const std::string body(512, 'x');
  testing::TestServer server([&](const testing::SeenRequest&) {
    return testing::reply(200, {{"Content-Type", "application/json"}}, "{\"data\":\"" + body + "\"}");
  });
  const std::string url = server.url("/bench");
  ProxyRequest request;
  request.url = url;
  request.method = "GET";

  int failures = 0;
  auto start = Clock::now();
  // Sequential set: each call finishes before the next starts, and any result that does not hold a
  // ProxyResponse counts as a failure.
  for (int i = 0; i < count; ++i) {
    if (!std::holds_alternative<ProxyResponse>(perform_proxy_request(request))) ++failures;
  }
  const double proxy_sequential = seconds_since(start);

  std::mutex mutex;
  std::condition_variable cv;
  int answered = 0;
  start = Clock::now();
  for (int i = 0; i < count; ++i) {
    CommandCall call;
    call.name = "proxy_request";
    call.args = {{"request", {{"url", url}, {"method", "GET"}}}};
    call.reply = std::make_shared<Reply>([&](bool ok, const Json&) {
      std::lock_guard lock(mutex);
      // failures is shared with the sequential set and is updated here under the same mutex that
      // guards answered.
      if (!ok) ++failures;
      ++answered;
      cv.notify_all();
    });
    command_dispatch(std::move(call));
  }
  {
    std::unique_lock lock(mutex);
    // Returns only after count replies. The predicate also covers replies that arrived before the
    // wait began, and spurious wakeups.
    cv.wait(lock, [&] { return answered == count; });
  }
  const double proxy_concurrent = seconds_since(start);

  int curl_failures = 0;
  start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Each curl is reaped before the next is spawned, so process startup is paid once per request.
    if (!wait_ok(spawn_curl(url))) ++curl_failures;
  }
  const double curl_sequential = seconds_since(start);

  start = Clock::now();
  std::vector<pid_t> pids;
  // All processes are spawned first and then reaped in order, so the time runs until the last one
  // exits.
  for (int i = 0; i < count; ++i) pids.push_back(spawn_curl(url));
  for (const pid_t pid : pids) {
    if (!wait_ok(pid)) ++curl_failures;
  }
  const double curl_concurrent = seconds_since(start);

  std::printf("requests per set: %d (GET, %zu-byte JSON answer, loopback)\n", count, body.size() + 11);
  std::printf("%-12s %14s %14s %8s\n", "set", "proxy_request", "curl (CLI)", "ratio");
  // A ratio below 1 means proxy_request finished the set faster than curl.
  std::printf("%-12s %12.3f s %12.3f s %8.3f\n", "sequential", proxy_sequential, curl_sequential,
              proxy_sequential / curl_sequential);
  std::printf("%-12s %12.3f s %12.3f s %8.3f\n", "concurrent", proxy_concurrent, curl_concurrent,
              proxy_concurrent / curl_concurrent);
  std::printf("per call: sequential %.1f us, concurrent %.1f us\n", proxy_sequential / count * 1e6,
              proxy_concurrent / count * 1e6);
  std::printf("failures: proxy %d, curl %d\n", failures, curl_failures);
  // The exit status is 1 if any request in any of the four sets failed.
  return failures == 0 && curl_failures == 0 ? 0 : 1;
}
