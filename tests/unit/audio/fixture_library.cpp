// A stand-in for the capture library, steered by environment variables that each test sets.
// Built in three variants: all four exports, capture only, and the status export only.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
typedef void (*Callback)(std::int32_t, const std::int16_t*, std::intptr_t, const float*, std::intptr_t, const char*,
                         void*);
}

namespace {

#ifndef FIXTURE_STATUS_ONLY
const char* env_text(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}
#endif

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : fallback;
}

void log_call(const char* what) {
  const char* path = std::getenv("QFX_LOG");
  if (path == nullptr) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", what);
    std::fclose(f);
  }
}

#ifndef FIXTURE_STATUS_ONLY
// Starts so far in this process, this one included: the image is unloaded after each stop.
int logged_starts() {
  const char* path = std::getenv("QFX_LOG");
  std::FILE* f = path != nullptr ? std::fopen(path, "r") : nullptr;
  if (f == nullptr) return 0;
  int n = 0;
  char line[64];
  while (std::fgets(line, sizeof line, f) != nullptr) n += std::strcmp(line, "start\n") == 0 ? 1 : 0;
  std::fclose(f);
  return n;
}

Callback g_callback = nullptr;
void* g_user = nullptr;
std::atomic<bool> g_running{false};
pthread_t g_thread;
bool g_thread_started = false;

// "late": the ready report comes once the stop has begun, so after the start's wait ran out however
// slow the machine.
std::mutex g_late_mutex;
std::condition_variable g_late_cv;
bool g_stopping = false;

void* ready_later(void*) {
  {
    std::unique_lock lock(g_late_mutex);
    g_late_cv.wait(lock, [] { return g_stopping; });
  }
  g_callback(0, nullptr, 0, nullptr, 0, nullptr, g_user);
  return nullptr;
}

void* audio_loop(void*) {
  std::int16_t pcm[3] = {0, 1, 2};
  float wave[64];
  for (int i = 0; i < 64; ++i) wave[i] = static_cast<float>(i) / 64.0f;
  g_callback(0, nullptr, 0, nullptr, 0, nullptr, g_user);
  g_callback(1, nullptr, 0, wave, 64, nullptr, g_user);  // levels without samples
  while (g_running) {
    g_callback(1, pcm, 3, wave, 64, nullptr, g_user);
    usleep(5000);
  }
  return nullptr;
}

void* late_audio(void* user) {
  usleep(30000);
  std::int16_t pcm[1] = {7};
  g_callback(1, pcm, 1, nullptr, 0, nullptr, user);
  return nullptr;
}

// "shared": one capture for the whole process, as the shipped library keeps it. A start while it is
// active answers ready at once to its own caller and nothing more; the stop ends the only capture.
// The start numbered QFX_HOLD_READY (counted in the call log) holds its ready report until qfx_release_ready or a stop.
struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool active = false;
  bool running = false;
  bool release = false;
  bool ready_sent = false;
  pthread_t thread;
} g_shared;

void* shared_capture(void* held) {
  {
    std::unique_lock lock(g_shared.mutex);
    if (held != nullptr) g_shared.cv.wait(lock, [] { return g_shared.release || !g_shared.running; });
    if (!g_shared.running) return nullptr;
  }
  g_callback(0, nullptr, 0, nullptr, 0, nullptr, g_user);
  {
    std::lock_guard lock(g_shared.mutex);
    g_shared.ready_sent = true;
  }
  g_shared.cv.notify_all();
  std::int16_t pcm[3] = {0, 1, 2};
  for (;;) {
    {
      std::lock_guard lock(g_shared.mutex);
      if (!g_shared.running) return nullptr;
    }
    g_callback(1, pcm, 3, nullptr, 0, nullptr, g_user);
    usleep(5000);
  }
}

void start_shared(Callback callback, void* user) {
  std::unique_lock lock(g_shared.mutex);
  if (g_shared.active) {
    lock.unlock();
    callback(0, nullptr, 0, nullptr, 0, nullptr, user);
    return;
  }
  g_callback = callback;
  g_user = user;
  g_shared.active = g_shared.running = true;
  g_shared.release = g_shared.ready_sent = false;
  const bool hold = logged_starts() == env_int("QFX_HOLD_READY", 0);
  pthread_create(&g_shared.thread, nullptr, shared_capture, hold ? &g_shared : nullptr);
}

// Ends the running capture's thread; true when there was one.
bool end_shared_thread() {
  {
    std::lock_guard lock(g_shared.mutex);
    if (!g_shared.running) return false;
    g_shared.running = false;
  }
  g_shared.cv.notify_all();
  pthread_join(g_shared.thread, nullptr);
  return true;
}
#endif

}  // namespace

extern "C" {

#ifndef FIXTURE_STATUS_ONLY
// The running capture fails as a lost sound server would: its audio stops and it reports an error.
void qfx_end_capture() {
  if (end_shared_thread()) g_callback(2, nullptr, 0, nullptr, 0, "stream_stopped:server_lost", g_user);
}

// Lets the held ready report go and returns once it has been delivered.
void qfx_release_ready() {
  std::unique_lock lock(g_shared.mutex);
  g_shared.release = true;
  g_shared.cv.notify_all();
  g_shared.cv.wait(lock, [] { return g_shared.ready_sent || !g_shared.running; });
}
#endif

#ifndef FIXTURE_STATUS_ONLY
std::int32_t quorix_system_audio_start(Callback callback, void* user) {
  log_call("start");
  const char* mode = env_text("QFX_START_MODE", "ready");
  if (std::strcmp(mode, "shared") == 0) {
    start_shared(callback, user);
    return 0;
  }
  g_callback = callback;
  g_user = user;
  const int result = env_int("QFX_START_RESULT", 0);
  if (result != 0) return result;
  if (std::strcmp(mode, "ready") == 0) {
    callback(0, nullptr, 0, nullptr, 0, nullptr, user);
  } else if (std::strcmp(mode, "ready_twice") == 0) {
    callback(0, nullptr, 0, nullptr, 0, nullptr, user);
    callback(2, nullptr, 0, nullptr, 0, "stream_stopped:late", user);
    callback(0, nullptr, 0, nullptr, 0, nullptr, user);
  } else if (std::strcmp(mode, "late") == 0) {
    {
      std::lock_guard lock(g_late_mutex);
      g_stopping = false;
    }
    g_thread_started = pthread_create(&g_thread, nullptr, ready_later, nullptr) == 0;
  } else if (std::strcmp(mode, "error") == 0) {
    callback(2, nullptr, 0, nullptr, 0, std::getenv("QFX_ERROR"), user);
  } else if (std::strcmp(mode, "kind5") == 0) {
    callback(5, nullptr, 0, nullptr, 0, nullptr, user);
    callback(0, nullptr, 0, nullptr, 0, nullptr, user);
  } else if (std::strcmp(mode, "audio") == 0) {
    g_running = true;
    g_thread_started = pthread_create(&g_thread, nullptr, audio_loop, nullptr) == 0;
  }
  return 0;
}

std::int32_t quorix_system_audio_stop() {
  log_call("stop");
  end_shared_thread();
  {
    std::lock_guard lock(g_shared.mutex);
    g_shared.active = false;
  }
  g_running = false;
  {
    std::lock_guard lock(g_late_mutex);
    g_stopping = true;
  }
  g_late_cv.notify_all();
  if (g_thread_started) {
    pthread_join(g_thread, nullptr);
    g_thread_started = false;
  }
  const int result = env_int("QFX_STOP_RESULT", 0);
  if (result != 0) {
    // A report that was under way when the stop began still arrives.
    pthread_t late;
    if (pthread_create(&late, nullptr, late_audio, g_user) == 0) pthread_detach(late);
  }
  return result;
}
#endif

#ifndef FIXTURE_CAPTURE_ONLY
std::int32_t quorix_microphone_authorization_status() {
  log_call("status");
  return env_int("QFX_MIC_STATUS", 1);
}
#ifndef FIXTURE_STATUS_ONLY
std::int32_t quorix_request_microphone_access() {
  log_call("request");
  return env_int("QFX_MIC_REQUEST", 1);
}
#endif
#endif
}
