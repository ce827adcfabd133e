#pragma once

// The shell's inside, shared by its parts; only the shell's own files include it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "shell/main_loop.hpp"
#include "shell/shell.hpp"
#include "shell/subscriptions.hpp"

namespace quorix::shell {

inline constexpr const char* kScheme = "quorix";
inline constexpr const char* kOrigin = "quorix://localhost/";
inline constexpr const char* kApplicationId = "com.quorix.translator";

// GTK or WebKit refused what the shell cannot run without: the program's start-up error, status 1.
[[noreturn]] void shell_fail(const std::string& what);

// True for the program's own pages, the only ones the bridge answers.
bool is_own_uri(const char* uri);

struct WindowState {
  std::string label;
  AppWindowConfig config;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkHeaderBar* header = nullptr;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool ignore_cursor = false;
  // A drag asked for by the page starts only once the pointer moves with the button held, so that a
  // click or a double click never hands the pointer to the window manager.
  bool drag_pending = false;
  double drag_from_x = 0, drag_from_y = 0;
  // Width and height before a maximise, given back when it is undone.
  std::optional<std::pair<int, int>> size_before_maximize;
  bool restore_pending = false;
  // Hidden while maximised, the window manager would map it maximised again: the hide waits for the
  // maximise to be undone.
  bool hide_when_restored = false;
  // A place asked for while hidden, asked for again once shown: GTK drops a move of a hidden window to
  // the place it last asked for, though the user has dragged the window away since.
  std::optional<std::pair<int, int>> position_on_show;
  // Shown after a hide, the window comes up at its own size: a window manager that was too busy to undo a
  // maximise before the hide maps the window maximised again, and that is undone at the map (window_signals.cpp).
  bool normal_on_map = false;
  std::optional<std::pair<int, int>> shown_at;
  std::vector<std::function<void(WindowEvent)>> listeners;
  // The web process's bridge module said this page takes deliveries as messages; until then, and after
  // its process ended, they are evaluated.
  bool bridge_ready = false;
  bool told_evaluated = false;  // that fallback was written to standard error for this web process
  bool process_gone = false;    // from the end of its web process to the next document
  // Shown in place of a page whose web process keeps ending; the view is kept aside until the end.
  GtkWidget* error_text = nullptr;
  ~WindowState();
};

struct PendingEvent {
  std::string event;
  std::string payload;
  std::optional<std::string> target;  // nothing: every window
};

// One call of a built-in operation, as its handler gets it.
struct BuiltinCall {
  Application::Impl& app;
  const std::string& cmd;  // "group.operation"
  const Json& args;
  const std::string& caller;
  const std::shared_ptr<Reply>& reply;
};

struct Application::Impl : AppHandle {
  Application* owner = nullptr;
  AppContext context;
  Options options;
  InvokeHandler invoke;
  SetupStep setup;
  RunEventHandler run_handler;
  bool dialog_plugin = false;
  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<WindowState>> windows;
  std::vector<std::string> window_order;
  bool started = false;
  bool exiting = false;
  int exit_code = 0;
  // Stopped at the first request to end, from whichever thread it came.
  std::stop_source exit_source;
  // The quit signals' own loop, on a thread of its own: a command that holds the main thread in a
  // wait still hears of them.
  GMainContext* signal_context = nullptr;
  std::thread signal_thread;
  std::atomic<bool> signal_watch_ending{false};
  long long next_listener_id = 1;
  Subscriptions subscriptions;  // on the loop only
  LoopQueue loop;
  // Answer and event records for each window gathered during one batch of the loop, in their order:
  // each delivery costs both processes far more than its records, so a window gets one per batch.
  std::vector<std::pair<std::string, std::string>> batch_scripts;
  // When the windows' web process ended lately: one entry per end, however many views heard of it.
  std::deque<std::chrono::steady_clock::time_point> web_process_ends;
  WebKitWebProcessTerminationReason lost_reason = WEBKIT_WEB_PROCESS_CRASHED;
  guint restart_source = 0;
  std::chrono::steady_clock::time_point automation_since;  // the start of the driver's latest session
  std::filesystem::path exe_dir;
  std::filesystem::path res_dir;

  // AppHandle
  using AppHandle::emit;
  bool emit(const std::string& event, const Json& payload) override;
  bool emit_text(const std::string& event, const std::string& json) override;
  std::filesystem::path resource_dir() const override { return res_dir; }
  std::filesystem::path executable_dir() const override { return exe_dir; }
  std::stop_token exit_requested() const override { return exit_source.get_token(); }

  WindowState* find(const std::string& label);

  // application.cpp
  void activate();
  void exit_now();
  void watch_quit_signals();
  void end_quit_signal_watch();

  // web_context.cpp
  void create_web_context();

  // web_process.cpp
  void web_process_ended(WindowState* w, WebKitWebProcessTerminationReason reason);
  void restart_pages();

  // windows.cpp
  void create_window(const AppWindowConfig& config);
  // Loads the window's own page into its view: a new document, whatever the view showed.
  void load_page(WindowState& w);
  void notify(WindowState* w, WindowEvent event);

  // bridge.cpp: commands in, answers and events out, all through `loop`
  bool post_event(PendingEvent event);
  void queue_script(const std::string& label, const std::string& script);
  void flush_scripts();
  void answer(const std::string& label, long long id, bool ok, const Json& value);
  void answer_text(const std::string& label, long long id, bool ok, const std::string& json);
  void handle_message(WindowState* w, const std::string& text);

  // builtins.cpp
  void run_builtin(const std::string& cmd, const Json& args, const std::string& caller,
                   const std::shared_ptr<Reply>& reply);

  // dialogs.cpp
  void show_message(const BuiltinCall& call);
  void show_save(const BuiltinCall& call);
};

// window_signals.cpp: the window's and its view's signals, and the bridge's message handler.
void connect_window_signals(Application::Impl& app, WindowState* w, WebKitUserContentManager* content);

// window_ops.cpp: showing and hiding a window, for the operations below and the program's own handles.
void show_window(WindowState& w);
void hide_window(Application::Impl& app, WindowState& w);

// window_ops.cpp: the window operations of builtins.def, on the window the call names.
using WindowOp = void (*)(const BuiltinCall& call, WindowState& w);
#define QUORIX_WINDOW_OP(name) void name(const BuiltinCall& call, WindowState& w);
QUORIX_WINDOW_OP(window_show)
QUORIX_WINDOW_OP(window_hide)
QUORIX_WINDOW_OP(window_close)
QUORIX_WINDOW_OP(window_minimize)
QUORIX_WINDOW_OP(window_toggle_maximize)
QUORIX_WINDOW_OP(window_set_position)
QUORIX_WINDOW_OP(window_set_size)
QUORIX_WINDOW_OP(window_set_always_on_top)
QUORIX_WINDOW_OP(window_set_ignore_cursor_events)
QUORIX_WINDOW_OP(window_start_dragging)
QUORIX_WINDOW_OP(window_scale_factor)
QUORIX_WINDOW_OP(window_position)
QUORIX_WINDOW_OP(window_inner_size)
QUORIX_WINDOW_OP(window_outer_size)
QUORIX_WINDOW_OP(window_is_fullscreen)
QUORIX_WINDOW_OP(window_is_minimized)
QUORIX_WINDOW_OP(window_is_maximized)
QUORIX_WINDOW_OP(window_is_focused)
QUORIX_WINDOW_OP(window_is_decorated)
QUORIX_WINDOW_OP(window_is_resizable)
QUORIX_WINDOW_OP(window_is_maximizable)
QUORIX_WINDOW_OP(window_is_minimizable)
QUORIX_WINDOW_OP(window_is_closable)
QUORIX_WINDOW_OP(window_is_visible)
QUORIX_WINDOW_OP(window_is_enabled)
QUORIX_WINDOW_OP(window_is_always_on_top)
QUORIX_WINDOW_OP(window_title)
QUORIX_WINDOW_OP(window_primary_monitor)
QUORIX_WINDOW_OP(window_current_monitor)
QUORIX_WINDOW_OP(window_available_monitors)
QUORIX_WINDOW_OP(window_monitor_from_point)
QUORIX_WINDOW_OP(window_cursor_position)
QUORIX_WINDOW_OP(window_theme)
QUORIX_WINDOW_OP(window_not_on_linux)
#undef QUORIX_WINDOW_OP

}  // namespace quorix::shell
