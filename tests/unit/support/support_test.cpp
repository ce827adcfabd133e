#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/async_runtime.hpp"
#include "support/base64.hpp"
#include "support/child_process.hpp"
#include "support/line_reader.hpp"
#include "support/temp_file.hpp"

namespace quorix {
namespace {

TEST(Base64, EncodesWithPaddingAndRoundTrips) {
  const struct {
    std::string plain, encoded;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    const auto back = base64_decode(c.encoded);
    ASSERT_TRUE(back.has_value()) << c.encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zm9"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(TempFile, CreatesExclusivelyAndNeverWritesThroughALink) {
  const auto dir = std::filesystem::temp_directory_path() / ("quorix-support-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "a.py";
  ASSERT_FALSE(write_exclusive_file(path, "print(1)\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(write_exclusive_file(path, "again").has_value()) << "an existing file must not be reused";

  const auto target = dir / "target";
  { std::ofstream(target) << "keep"; }
  const auto link = dir / "link.py";
  std::filesystem::create_symlink(target, link);
  EXPECT_TRUE(write_exclusive_file(link, "evil").has_value());
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  std::filesystem::remove_all(dir);
}

TEST(TempFile, ScriptPathFollowsNamingRule) {
  ::setenv("TMPDIR", "/some/tmp", 1);
  EXPECT_EQ(temp_script_path("ble_scan", 42, ".py").string(),
            "/some/tmp/ble_scan-" + std::to_string(::getpid()) + "-42.py");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(temp_dir(), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(temp_dir(), "/tmp");
}

TEST(ChildProcess, PipesLinesAndStatus) {
  auto child = ChildProcess::spawn({"sh", "-c", "printf 'a\\nb\\r\\nlast'; echo err >&2; exit 3"});
  ASSERT_TRUE(child) << child.error();
  std::vector<std::string> lines;
  std::string err = read_all(child->take_stderr());
  read_lines(child->take_stdout(), [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\r", "last"}));
  EXPECT_EQ(err, "err\n");
  EXPECT_EQ(child->wait(), 3);
  EXPECT_EQ(child->wait(), 3);
}

TEST(ChildProcess, KillEndsALongRunningChildAndMissingProgramFails) {
  auto child = ChildProcess::spawn({"sleep", "30"});
  ASSERT_TRUE(child) << child.error();
  child->kill();
  EXPECT_EQ(child->wait(), -9);
  const auto missing = ChildProcess::spawn({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_EQ(run_to_completion({"/nonexistent/program"}).error(), "No such file or directory");
  EXPECT_EQ(ChildProcess::spawn({}).error(), "Invalid argument");
  auto done = run_to_completion({"sh", "-c", "echo out; echo err >&2"});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->out, "out\n");
  EXPECT_EQ(done->err, "err\n");
}

// The program ignores SIGPIPE, blocks signals on some threads and holds descriptors of its own; a
// child gets none of that: default signals, an empty mask, only its three standard descriptors.
TEST(ChildProcess, StartsWithDefaultSignalsAndOnlyItsStandardDescriptors) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  const int inherited = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(inherited, 3);

  // The program reads its own status: a shell blocks every signal for a moment while it starts a
  // command, so the command would see that mask in the shell's status.
  auto signals = run_to_completion({"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"});
  auto descriptors = run_to_completion({"/bin/sh", "-c", "ls /proc/$$/fd"});
  ::close(inherited);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &before, nullptr);
  ASSERT_TRUE(signals) << signals.error();
  EXPECT_EQ(signals->out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  ASSERT_TRUE(descriptors) << descriptors.error();
  EXPECT_EQ(descriptors->out, "0\n1\n2\n");
}

// Whatever way the program ends, even killed, its children get SIGTERM and end with it. The program
// is a process of its own, started with an exec: a fork of this threaded test would lack the threads.
TEST(ChildProcess, ChildEndsWhenTheProgramThatStartedItIsKilled) {
  auto program = ChildProcess::spawn({SPAWNING_PROGRAM});
  ASSERT_TRUE(program) << program.error();
  std::string line;
  {
    LineReader reader(program->take_stdout());
    const auto read = reader.next(line);
    ASSERT_TRUE(read && *read == LineReader::Read::Line) << read_all(program->take_stderr());
  }
  const pid_t child = std::stoi(line);
  ASSERT_GT(child, 0);
  program->kill();
  EXPECT_EQ(program->wait(), -SIGKILL);
  // The child is reparented and reaped by init (or the nearest subreaper) once it has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    return line.find(") Z ") != std::string::npos;
  };
  while (!gone() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone()) << "the child still runs without its program";
  if (!gone()) ::kill(child, SIGKILL);
}

TEST(AsyncRuntime, BlockingWorkNeverHoldsUpOtherJobs) {
  // A job may still be on its way out when the test ends: what the jobs touch is theirs, not the test's.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int blocked = 0;
    bool task_ran = false;
    bool blocking_ran = false;
  };
  const auto shared = std::make_shared<Shared>();
  for (int i = 0; i < 64; ++i) {
    AsyncRuntime::instance().spawn_blocking([shared] {
      std::unique_lock lock(shared->m);
      ++shared->blocked;
      shared->cv.notify_all();
      shared->cv.wait(lock, [&] { return shared->release; });
      --shared->blocked;
      shared->cv.notify_all();
    });
  }
  AsyncRuntime::instance().spawn([shared] {
    std::lock_guard lock(shared->m);
    shared->task_ran = true;
    shared->cv.notify_all();
  });
  AsyncRuntime::instance().spawn_blocking([shared] {
    std::lock_guard lock(shared->m);
    shared->blocking_ran = true;
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->m);
  // A task and one more blocking job both run while 64 blocking jobs hold their threads.
  EXPECT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return shared->task_ran && shared->blocking_ran && shared->blocked == 64; }))
      << "task " << shared->task_ran << ", blocking " << shared->blocking_ran << ", blocked " << shared->blocked;
  shared->release = true;
  shared->cv.notify_all();
  EXPECT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(30), [&] { return shared->blocked == 0; }));
}

TEST(ThreadPool, WorkBeyondTheCeilingWaitsItsTurnInOrder) {
  std::mutex m;
  std::condition_variable cv;
  int gates_open = 0;  // the first `gates_open` jobs may finish
  int running = 0;
  int most_running = 0;
  std::vector<int> started;
  ThreadPool pool(0, 3);
  for (int i = 0; i < 6; ++i) {
    pool.post([&, i] {
      std::unique_lock lock(m);
      started.push_back(i);
      most_running = std::max(most_running, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return i < gates_open; });
      --running;
      cv.notify_all();
    });
  }
  const auto wait_until = [&](auto condition) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), condition);
  };
  ASSERT_TRUE(wait_until([&] { return started.size() == 3; }));
  // Three threads at most: the fourth job stays queued while they are busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(started.size(), 3u);
    gates_open = 1;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_until([&] { return started.size() == 4; }));
  {
    std::lock_guard lock(m);
    gates_open = 6;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_until([&] { return started.size() == 6 && running == 0; }));
  std::lock_guard lock(m);
  EXPECT_EQ(most_running, 3);
  EXPECT_EQ(started[3], 3);  // the oldest waiting job goes first
  // 4 and 5 are taken in order but by two threads at once, which may reach the lock either way round.
  std::vector<int> rest(started.begin() + 4, started.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<int>{4, 5}));
}

}  // namespace
}  // namespace quorix
