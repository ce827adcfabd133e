#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "audio/channel_restart.hpp"
#include "bluetooth/ble_connection.hpp"
#include "context/app_context.hpp"
#include "main/dispatcher.hpp"
#include "shell/shell.hpp"
#include "support/start_up.hpp"

namespace {

using quorix::shell::Application;
using quorix::shell::RunEvent;
using quorix::shell::WindowEvent;

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
constexpr const char* kProgram = "quorix-translator";

void handle_main_window_event(Application& app, WindowEvent event) {
  if (event != WindowEvent::CloseRequested) return;
  // Refused only when the loop is ending already; its end leads to the same orderly exit.
  (void)app.request_exit(0);
}

// How long the windows' killed web process may take to be gone at exit.
constexpr std::chrono::milliseconds kWebProcessEndBound{3000};

// Everything that runs beside the loop and holds the application handle or a child process ends
// here, after the loop and before the application and the process's statics go, in this order.
void shut_down(Application& app) {
  quorix::audio::stop_all_capture();
  // The accessory's link belongs to the system: its script ends it before we go, and a connect
  // under way answers first.
  quorix::shut_down_ble_link();
  // The web process goes before the program does, so that it never outlives it.
  app.close_windows(kWebProcessEndBound);
}

void setup_app(Application& app) {
  auto main = app.get_window("main");
  if (!main) return;
  main->hide_maximize_button();
  Application* handle = &app;
  main->on_window_event([handle](WindowEvent event) { handle_main_window_event(*handle, event); });
}

// The pages start again from nothing: nothing they started may run on unseen. The reloaded main page
// cannot learn of a held accessory link (its store starts empty), so the link ends too.
void end_what_the_pages_ran(Application& app) {
  quorix::audio::stop_all_capture();
  quorix::end_links_of_pages();
  if (auto subtitle = app.get_window("subtitle")) subtitle->hide();
}

void handle_run_event(Application& app, RunEvent event) {
  if (event == RunEvent::PagesLost) return end_what_the_pages_ran(app);
  if (event != RunEvent::Reopen) return;
  auto main = app.get_window("main");
  if (!main) return;
  main->show();
  main->unminimize();
  main->set_focus();
}

// Each open HTTP call holds a few descriptors; the usual soft limit of 1024 runs out long before
// the hard one. Browsers raise it the same way.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    quorix::write_start_up_message(STDERR_FILENO, kProgram,
                                   std::string("descriptor limit not raised: ") + std::strerror(errno));
  }
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
quorix::AppContext build_context_on_start_up_thread() {
  struct Job {
    const quorix::AssetTable* assets;
    std::optional<quorix::AppContext> context;
  } job{&quorix::embedded_assets(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (pthread_attr_setstacksize(&attr, kContextThreadStack) != 0) {
    quorix::exit_on_start_up_error(kProgram, "context_creation_thread: stack of 8 MiB refused");
  }
  pthread_t context_creation_thread;
  const int rc = pthread_create(
      &context_creation_thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->context = quorix::build_app_context(*j->assets);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) quorix::exit_on_start_up_error(kProgram, std::string("context_creation_thread: ") + std::strerror(rc));
  pthread_join(context_creation_thread, nullptr);
  if (!job.context) quorix::exit_on_start_up_error(kProgram, "the application context was not built");
  return std::move(*job.context);
}

}  // namespace

int main(int argc, char** argv) {
  raise_descriptor_limit();
  quorix::shell::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  Application app(build_context_on_start_up_thread(), options);
  app.add_dialog_plugin();
  app.set_invoke_handler([](quorix::CommandCall call) { return quorix::command_dispatch(std::move(call)); });
  app.set_setup(&setup_app);
  const int code = app.run(&handle_run_event);
  shut_down(app);
  return code;
}
