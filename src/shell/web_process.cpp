// The windows' web process: its end under the pages, and its end with the program.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "shell/shell_impl.hpp"

namespace quorix::shell {

namespace {

// A process that ends this often within this time is not started again: the loop would never end.
constexpr auto kEndsWindow = std::chrono::seconds(60);
constexpr std::size_t kEndsBeforeGivingUp = 3;

constexpr const char* kPagesGoneText =
    "页面进程反复意外退出，窗口不再重新加载。请重新启动 Quorix Translator。\n\n"
    "The page process of this window keeps ending unexpectedly, so the window is not loaded again. "
    "Please restart Quorix Translator.";

const char* reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was terminated";
  }
  return "for an unknown reason";
}

// The page process's view leaves the window for a plain text; the window keeps a close button.
void show_pages_gone(WindowState& w) {
  if (w.error_text != nullptr || w.window == nullptr || w.view == nullptr) return;
  GtkWidget* view = GTK_WIDGET(w.view);
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(w.window), view);
  GtkWidget* text = gtk_label_new(kPagesGoneText);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_selectable(GTK_LABEL(text), TRUE);
  gtk_widget_set_margin_start(text, 48);
  gtk_widget_set_margin_end(text, 48);
  gtk_container_add(GTK_CONTAINER(w.window), text);
  gtk_widget_show(text);
  w.error_text = text;
  if (w.config.decorations && w.config.overlay_title_bar) {
    // The page drew the title bar and its buttons; without it the window needs the native ones.
    GtkWidget* header = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), w.config.title.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(header), ":minimize,close");
    gtk_window_set_titlebar(w.window, header);
    gtk_widget_show(header);
  }
}

// What /proc/PID/stat says of a process: its state letter and its parent; nothing once it is gone.
struct ProcessStat {
  char state = 0;
  long parent = 0;
};
std::optional<ProcessStat> process_stat(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses of its own: the fields follow the last one.
  const auto close = line.rfind(')');
  ProcessStat found;
  if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %ld", &found.state, &found.parent) != 2)
    return std::nullopt;
  return found;
}

// The web processes among this program's children, by process id.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  GDir* dir = g_dir_open("/proc", 0, nullptr);
  if (dir == nullptr) return found;
  const pid_t self = ::getpid();
  while (const char* entry = g_dir_read_name(dir)) {
    if (!g_ascii_isdigit(entry[0])) continue;
    const auto stat = process_stat(entry);
    if (!stat || stat->parent != self) continue;
    std::ifstream cmdline(std::string("/proc/") + entry + "/cmdline");
    std::string program;
    std::getline(cmdline, program, '\0');
    if (g_str_has_suffix(program.c_str(), "/WebKitWebProcess")) found.push_back(static_cast<pid_t>(std::stol(entry)));
  }
  g_dir_close(dir);
  return found;
}

// Gone, or ended and not yet reaped.
bool has_ended(pid_t pid) {
  const auto stat = process_stat(std::to_string(pid));
  return !stat || stat->state == 'Z' || stat->state == 'X';
}

}  // namespace

WindowState::~WindowState() {
  if (error_text == nullptr || view == nullptr) return;
  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
}

// The views share one web process, so its end is heard by each of them in the same turn of the loop:
// one restart for them all, and one end counted.
void Application::Impl::web_process_ended(WindowState* w, WebKitWebProcessTerminationReason reason) {
  w->bridge_ready = false;
  w->told_evaluated = false;
  // Nothing reaches the view until its new document: no page is there to take it.
  w->process_gone = true;
  subscriptions.forget(w->label);
  // A view that shows the error text has no page to start again; its process was ended on purpose.
  if (exiting || w->error_text != nullptr || restart_source != 0) return;
  lost_reason = reason;
  restart_source = g_idle_add(
      +[](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->restart_pages();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Whichever web process ended, every page starts from nothing: what ran for the old ones (capture, the
// accessory's link) is ended by the handler first, so that the new pages find the program idle, as they
// show it. Each view loads its own page's address (a reload of a view whose first load had not committed
// would load a blank page), in window order, so that the views after the first share its new process
// again, as at start.
void Application::Impl::restart_pages() {
  restart_source = 0;
  if (exiting) return;
  const auto now = std::chrono::steady_clock::now();
  while (!web_process_ends.empty() && now - web_process_ends.front() >= kEndsWindow) web_process_ends.pop_front();
  web_process_ends.push_back(now);
  const bool give_up = web_process_ends.size() >= kEndsBeforeGivingUp;
  std::fprintf(stderr, "quorix-translator: the web process of the windows ended (%s); %s\n", reason_text(lost_reason),
               give_up ? "it ended 3 times within a minute: the windows show an error text instead of their pages"
                       : "their pages start again");
  std::fflush(stderr);
  if (run_handler) run_handler(*owner, RunEvent::PagesLost);
  const auto labels = window_order;
  for (const auto& label : labels) {
    WindowState* w = find(label);
    if (w == nullptr || w->view == nullptr || w->error_text != nullptr) continue;
    if (!give_up) {
      load_page(*w);
      continue;
    }
    show_pages_gone(*w);
    // No page lives on behind the text, in a process of its own.
    if (!w->process_gone) webkit_web_view_terminate_web_process(w->view);
  }
}

void Application::close_windows(std::chrono::milliseconds bound) {
  Impl* impl = impl_.get();
  impl->exiting = true;  // a web process that ends from here on is not started again
  if (impl->restart_source != 0) g_source_remove(impl->restart_source);
  impl->restart_source = 0;
  const auto processes = web_processes();
  const auto labels = impl->window_order;
  // A web process that ends by itself runs its exit beside its GL threads, which crashed now and then
  // (the more so under load): it is killed instead, which leaves no crash. Only what the pages had not
  // yet handed on goes with it: their storage is kept by the network process.
  for (const auto& label : labels) {
    if (WindowState* w = impl->find(label); w && w->view) webkit_web_view_terminate_web_process(w->view);
  }
  for (const auto& label : labels) {
    if (WindowState* w = impl->find(label); w && w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
  }
  // With its last reference the context lets its processes go rather than keep one for later pages.
  if (impl->web_context != nullptr) g_object_unref(impl->web_context);
  impl->web_context = nullptr;
  // The killed processes are reaped by WebKit on this loop.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!std::all_of(processes.begin(), processes.end(), has_ended) && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quorix::shell
