#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "context/app_context.hpp"
#include "support/app_handle.hpp"
#include "support/command.hpp"

namespace quorix::shell {

// The web-view application layer over GTK and WebKitGTK. It creates the context's windows when the
// loop is ready, serves the embedded assets over its own URL scheme, carries commands from the pages to
// the invoke handler and events back, checks built-in operations against the allow list and shows the
// native dialogs.

// PagesLost: the web process of the windows ended under them (once per end, however many windows it
// served); every window's page starts again from nothing once the handler has returned (or, when it
// keeps ending, every window shows an error text instead).
enum class RunEvent { Ready, Reopen, ExitRequested, Exit, PagesLost, Other };
enum class WindowEvent { CloseRequested, Destroyed, Focused, Blurred, Resized, Moved, Other };

class Application;

// A handle on one window, by label.
class WindowHandle {
 public:
  WindowHandle(Application* app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  bool show();
  bool unminimize();
  bool set_focus();
  bool hide();
  // The Linux form of hiding the zoom button: no maximise button in the title bar (a window whose
  // page draws the title bar has none already). False when the window has no native title bar.
  bool hide_maximize_button();
  // Installs a listener for this window's events, on the loop: false when the loop takes no more
  // work (it is ending). A window closed before the loop gets to it never has the listener.
  bool on_window_event(std::function<void(WindowEvent)> listener);

 private:
  Application* app_;
  std::string label_;
};

struct Options {
  bool automation = false;  // let WebKitWebDriver drive the windows
};

class Application {
 public:
  using InvokeHandler = std::function<bool(CommandCall)>;
  using SetupStep = std::function<void(Application&)>;
  using RunEventHandler = std::function<void(Application&, RunEvent)>;

  Application(AppContext context, Options options);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  void set_invoke_handler(InvokeHandler handler);
  void set_setup(SetupStep setup);
  // Adds the native-dialog plugin: message and save dialogs, and the page script that turns alert into
  // a message dialog and confirm into a call the allow list refuses.
  void add_dialog_plugin();

  // Runs the event loop on the calling (main) thread; returns the exit code.
  int run(RunEventHandler handler);

  std::optional<WindowHandle> get_window(const std::string& label);
  // Posts an exit request with the code to the loop; false when the loop no longer takes messages.
  bool request_exit(int code);
  // After the loop: ends the windows' web process (it is killed: one that ends by itself races its
  // exit against its GL threads), destroys the windows and waits, up to `bound`, for it to be gone.
  void close_windows(std::chrono::milliseconds bound);

  AppHandle& handle();
  const AppContext& context() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend class WindowHandle;
};

}  // namespace quorix::shell
