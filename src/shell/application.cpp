#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shell/shell_impl.hpp"
#include "support/start_up.hpp"

namespace quorix::shell {

void shell_fail(const std::string& what) { exit_on_start_up_error("quorix-translator", what); }

namespace {

// A Wayland client can neither place its windows nor keep one above the others, which the floating
// subtitle window and its centring need: on a Wayland session GTK runs on its X11 backend (XWayland)
// when the session offers one. An explicit GDK_BACKEND is left alone.
void choose_display_backend() {
  const char* chosen = std::getenv("GDK_BACKEND");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((chosen && *chosen) || !(wayland && *wayland)) return;
  const char* x11 = std::getenv("DISPLAY");
  if (x11 && *x11) {
    ::setenv("GDK_BACKEND", "x11", 1);
    std::fprintf(stderr,
                 "quorix-translator: Wayland session: using GTK's X11 backend (XWayland, DISPLAY=%s) so that "
                 "the subtitle window can be placed and kept above other windows\n",
                 x11);
  } else {
    std::fprintf(stderr,
                 "quorix-translator: Wayland session without XWayland: the subtitle window cannot be centred "
                 "or kept above other windows\n");
  }
  std::fflush(stderr);
}

}  // namespace

WindowState* Application::Impl::find(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

void Application::Impl::activate() {
  if (started) {
    if (run_handler) run_handler(*owner, RunEvent::Reopen);
    return;
  }
  started = true;
  create_web_context();
  for (const auto& config : context.windows) {
    if (config.create_at_start) create_window(config);
  }
  if (run_handler) run_handler(*owner, RunEvent::Ready);
  if (setup) setup(*owner);
}

// A request to end from the session or a terminal ends the program as closing "main" does, so that
// its captures and children are stopped too. A signal ignored at start (nohup) stays ignored. The
// signals are taken on a thread of their own: one that comes while a command holds the main thread
// in a wait (a system-audio start waiting for its ready report) stops `exit_source`, which ends that
// wait, and the exit request is taken up as soon as the command has returned.
void Application::Impl::watch_quit_signals() {
  signal_context = g_main_context_new();
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    GSource* source = g_unix_signal_source_new(sig);
    g_source_set_callback(
        source,
        +[](gpointer data) -> gboolean {
          auto* impl = static_cast<Impl*>(data);
          impl->exit_source.request_stop();
          (void)impl->owner->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(source, signal_context);
    g_source_unref(source);
  }
  signal_thread = std::thread([this] {
    while (!signal_watch_ending.load()) g_main_context_iteration(signal_context, TRUE);
  });
}

void Application::Impl::end_quit_signal_watch() {
  if (signal_context == nullptr) return;
  signal_watch_ending = true;
  g_main_context_wakeup(signal_context);
  signal_thread.join();
  g_main_context_unref(signal_context);
  signal_context = nullptr;
}

void Application::Impl::exit_now() {
  if (exiting) return;  // a second request queued behind the first
  if (run_handler) run_handler(*owner, RunEvent::ExitRequested);
  exiting = true;
  exit_source.request_stop();
  // Gone from the screen at once: capture, the accessory's link and the web process take a while to end.
  for (const auto& label : window_order) {
    if (WindowState* w = find(label); w && w->window) gtk_widget_hide(GTK_WIDGET(w->window));
  }
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  loop.close();
  if (run_handler) run_handler(*owner, RunEvent::Exit);
  g_application_quit(G_APPLICATION(gtk_app));
}

Application::Application(AppContext context, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->loop.set_after_batch([impl = impl_.get()] { impl->flush_scripts(); });
  impl_->context = std::move(context);
  impl_->options = options;
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) {
    buffer[n] = '\0';
    impl_->exe_dir = std::filesystem::path(buffer).parent_path();
    impl_->res_dir = impl_->exe_dir.parent_path() / "lib" / "quorix-translator";
  }
}

Application::~Application() {
  if (impl_->gtk_app) g_object_unref(impl_->gtk_app);
}

void Application::set_invoke_handler(InvokeHandler handler) { impl_->invoke = std::move(handler); }
void Application::set_setup(SetupStep setup) { impl_->setup = std::move(setup); }
void Application::add_dialog_plugin() { impl_->dialog_plugin = true; }
AppHandle& Application::handle() { return *impl_; }
const AppContext& Application::context() const { return impl_->context; }

std::optional<WindowHandle> Application::get_window(const std::string& label) {
  if (!impl_->find(label)) return std::nullopt;
  return WindowHandle(this, label);
}

bool Application::request_exit(int code) {
  Impl* impl = impl_.get();
  return impl->loop.post([impl, code] {
    if (impl->exiting) return;
    impl->exit_code = code;
    impl->exit_now();
  });
}

int Application::run(RunEventHandler handler) {
  impl_->run_handler = std::move(handler);
  choose_display_backend();
  impl_->watch_quit_signals();
  // The window's class on X11 (and its app id on Wayland) is the application id, so the desktop
  // entry of that name gives the window its icon.
  g_set_prgname(kApplicationId);
  impl_->gtk_app = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  if (impl_->gtk_app == nullptr) shell_fail("cannot create the application");
  // In the primary instance only: the loop ends on an exit request, not when no window is visible.
  g_signal_connect(impl_->gtk_app, "startup", G_CALLBACK(+[](GApplication* a, gpointer) {
                     g_application_hold(a);
                     gdk_set_program_class(kApplicationId);  // after GTK's start, which sets its own
                   }),
                   nullptr);
  g_signal_connect(impl_->gtk_app, "activate",
                   G_CALLBACK(+[](GApplication*, gpointer data) { static_cast<Impl*>(data)->activate(); }),
                   impl_.get());
  char name[] = "quorix-translator";
  char* argv[] = {name, nullptr};
  const int status = g_application_run(G_APPLICATION(impl_->gtk_app), 1, argv);
  impl_->loop.close();
  impl_->end_quit_signal_watch();
  // A second launch hands over to the running instance and ends with the loop's own status.
  if (!impl_->started) return status;
  return impl_->exit_code;
}

}  // namespace quorix::shell
