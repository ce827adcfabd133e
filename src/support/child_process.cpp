#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

#include "support/line_reader.hpp"

extern char** environ;

namespace quorix {

namespace {

Failure<std::string> system_failure(int code) { return fail(std::string(std::strerror(code))); }

// What the forked child needs, all prepared before the fork: between fork and exec the child may
// only make system calls (another thread may have held the allocator's lock).
struct SpawnPlan {
  std::vector<std::string> candidates;  // argv[0] itself, or each folder of PATH joined with it
  std::vector<char*> args;
  int out_fd = -1;
  int err_fd = -1;
  int report_fd = -1;  // close-on-exec: a successful exec closes it, a failed one writes errno into it
  pid_t parent = -1;
};

std::vector<std::string> exec_candidates(const std::string& file) {
  if (file.find('/') != std::string::npos) return {file};
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr && *path != '\0' ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const std::size_t end = folders.find(':');
    const std::string_view folder = folders.substr(0, end);
    out.push_back((std::filesystem::path(folder.empty() ? "." : folder) / file).string());
    if (end == std::string_view::npos) break;
    folders.remove_prefix(end + 1);
  }
  return out;
}

void close_from(int first, int last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0U) == 0) return;
  rlimit limit{};
  const long top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                       ? static_cast<long>(limit.rlim_cur)
                       : 65536L;
  for (long fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void fail_in_child(int report_fd, int code) {
  [[maybe_unused]] const ssize_t n = ::write(report_fd, &code, sizeof code);
  ::_exit(127);
}

// In the forked child: system calls only.
[[noreturn]] void run_child(const SpawnPlan& plan, char** envp) {
  // Ends with the program, whatever way it goes; a parent already gone before this line counts too.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail_in_child(plan.report_fd, errno);
  if (::getppid() != plan.parent) ::_exit(127);
  // The program ignores some signals and blocks others on some threads: the child starts clean.
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &deflt, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0) fail_in_child(plan.report_fd, errno);
  if (::dup2(null_fd, 0) < 0 || ::dup2(plan.out_fd, 1) < 0 || ::dup2(plan.err_fd, 2) < 0) {
    fail_in_child(plan.report_fd, errno);
  }
  // Only the three standard descriptors reach the program (and the report pipe, until the exec).
  close_from(3, plan.report_fd - 1);
  close_from(plan.report_fd + 1, INT_MAX);

  int code = ENOENT;
  for (const auto& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.args.data(), envp);
    // As the shell's search does: a folder without the file, or that is no folder, is skipped.
    if (errno == EACCES) {
      code = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      code = errno;
      break;
    }
  }
  fail_in_child(plan.report_fd, code);
}

// Forking copies the calling thread only, and the parent-death signal follows that thread: every
// child is forked from this one thread, which lives as long as the process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner;  // never destroyed: the thread runs to the process's end
    return *spawner;
  }

  // The child's pid, or the errno of the failure.
  struct Started {
    pid_t pid = -1;
    int error = 0;
  };

  Started run(SpawnPlan& plan) {
    Job job{&plan, {}, false};
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&] { return job.finished; });
    return job.result;
  }

 private:
  struct Job {
    SpawnPlan* plan;
    Started result;
    bool finished;
  };

  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    // The spawner's own mask: no signal handler of the program runs on it.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = jobs_.front();
        jobs_.pop_front();
      }
      const auto result = fork_one(*job->plan);
      std::lock_guard lock(mutex_);
      job->result = result;
      job->finished = true;
      done_.notify_all();
    }
  }

  static Started fork_one(SpawnPlan& plan) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
    plan.report_fd = report[1];
    plan.parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) run_child(plan, environ);
    ::close(report[1]);
    if (pid < 0) {
      const int code = errno;
      ::close(report[0]);
      return {-1, code};
    }
    int code = 0;
    ssize_t n;
    do {
      n = ::read(report[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof code)) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return {-1, code};
    }
    return {pid, 0};
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;
};

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return system_failure(EINVAL);
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return system_failure(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int code = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return system_failure(code);
  }

  SpawnPlan plan;
  plan.candidates = exec_candidates(argv[0]);
  plan.args.reserve(argv.size() + 1);
  for (const auto& a : argv) plan.args.push_back(const_cast<char*>(a.c_str()));
  plan.args.push_back(nullptr);
  plan.out_fd = out_pipe[1];
  plan.err_fd = err_pipe[1];

  const auto started = Spawner::instance().run(plan);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (started.pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return system_failure(started.error);
  }
  ChildProcess child;
  child.pid_ = started.pid;
  child.out_fd_ = out_pipe[0];
  child.err_fd_ = err_pipe[0];
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    pid_ = other.pid_;
    out_fd_ = other.out_fd_;
    err_fd_ = other.err_fd_;
    status_ = other.status_;
    other.pid_ = -1;
    other.out_fd_ = -1;
    other.err_fd_ = -1;
    other.status_.reset();
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

int ChildProcess::take_stdout() {
  const int fd = out_fd_;
  out_fd_ = -1;
  return fd;
}

int ChildProcess::take_stderr() {
  const int fd = err_fd_;
  err_fd_ = -1;
  return fd;
}

void ChildProcess::kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

int ChildProcess::decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

int ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode_status(status) : -1;
  return *status_;
}

std::optional<int> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = decode_status(status);
  return status_;
}

std::optional<std::string> read_lines(int fd, const std::function<void(const std::string&)>& on_line,
                                      LineOptions options) {
  LineReader reader(fd, options);
  std::string line;
  for (;;) {
    auto read = reader.next(line);
    if (!read) return std::move(read).error();
    if (*read == LineReader::Read::End) return std::nullopt;
    on_line(line);
  }
}

std::string read_all(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<CompletedProcess> run_to_completion(const std::vector<std::string>& argv) {
  auto child = ChildProcess::spawn(argv);
  if (!child) return fail(std::move(child).error());
  CompletedProcess done;
  const int err_fd = child->take_stderr();
  std::thread err_reader([&done, err_fd] { done.err = read_all(err_fd); });
  done.out = read_all(child->take_stdout());
  err_reader.join();
  done.status = child->wait();
  return done;
}

}  // namespace quorix
