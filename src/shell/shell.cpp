/*
 * Runs the GTK application that hosts the program's web windows. On first activation it builds a
 * shared WebKit context with a private storage folder and the quorix scheme, then creates each
 * configured window with its web view, page scripts and signal handlers. Pages reach the program
 * through script messages. handle_message parses each one, checks the page's origin and the allow
 * list, then sends it to a built-in operation or to the program's invoke handler. Answers and
 * events return as scripts evaluated in the view. windows and window_order stay in step on
 * creation and destroy, and post_event is the one entry guarded for other threads, by event_mutex
 * and loop_alive.
 */
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "shell/bridge_protocol.hpp"
#include "shell/bridge_script.hpp"
#include "shell/private_dir.hpp"
#include "shell/subscriptions.hpp"

namespace quorix::shell {

namespace {

constexpr const char* kScheme = "quorix";
// is_own_uri compares page and navigation URIs with this prefix, trailing slash included.
constexpr const char* kOrigin = "quorix://localhost/";
constexpr const char* kApplicationId = "com.quorix.translator";

// Prints file:line and the reason, flushes so the line survives the abort, then aborts. Used for
// GTK or WebKit objects the program cannot run without.
[[noreturn]] void fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "%s:%d: %s\n", file, line, what.c_str());
  std::fflush(stderr);
  std::abort();
}
#define SHELL_FAIL(what) fail(__FILE__, __LINE__, what)

// Everything the shell keeps per window. Impl::windows owns it, and it is found from the GTK
// window and the view through their "quorix-window" data. The flags mirror the last state the
// window system reported or the last value set.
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
  // Native listeners added through WindowHandle::on_window_event, called in the order they were
  // added.
  std::vector<std::function<void(WindowEvent)>> listeners;
};

// An event waiting for drain_events; payload is JSON text, already dumped.
struct PendingEvent {
  std::string event;
  std::string payload;
  std::optional<std::string> target;  // nothing: every window
};

// A Wayland client can neither place its windows nor keep one above the others, which the floating
// subtitle window and its centring need: on a Wayland session GTK runs on its X11 backend (XWayland)
// when the session offers one. An explicit GDK_BACKEND is left alone.
void choose_display_backend() {
  const char* chosen = std::getenv("GDK_BACKEND");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Returns when GDK_BACKEND is set and non-empty, or when no Wayland display is named; an empty
  // variable counts as unset.
  if ((chosen && *chosen) || !(wayland && *wayland)) return;
  const char* x11 = std::getenv("DISPLAY");
  if (x11 && *x11) {
    ::setenv("GDK_BACKEND", "x11", 1);
    std::fprintf(stderr, "quorix-translator: Wayland session: using GTK's X11 backend (XWayland, DISPLAY=%s) so that "
                 "the subtitle window can be placed and kept above other windows\n", x11);
  } else {
    std::fprintf(stderr, "quorix-translator: Wayland session without XWayland: the subtitle window cannot be centred "
                 "or kept above other windows\n");
  }
  std::fflush(stderr);
}

}  // namespace

// Impl is the AppHandle the program holds, so emit and the two folders are reachable from outside
// the shell; the rest is used on the GTK loop.
struct Application::Impl : AppHandle {
  Application* owner = nullptr;
  AppContext context;
  Options options;
  InvokeHandler invoke;
  SetupStep setup;
  RunEventHandler run_handler;
  // Set by add_dialog_plugin before run; create_window reads it to add dialog_script to each page.
  bool dialog_plugin = false;
  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* web_context = nullptr;
  // Keyed by label, while window_order keeps creation order for iteration. create_window adds to
  // both and on_destroy removes from both.
  std::map<std::string, std::unique_ptr<WindowState>> windows;
  std::vector<std::string> window_order;
  bool started = false;
  // Set by do_exit, so the end of an automation session does not close windows during an exit
  // already under way.
  bool exiting = false;
  // The code passed to request_exit, which run returns after the loop ends.
  int exit_code = 0;
  long long next_listener_id = 1;
  Subscriptions subscriptions;  // on the loop only

  std::mutex event_mutex;
  std::deque<PendingEvent> event_queue;
  // True while an idle drain_events is queued, so events posted before it runs join that one
  // batch.
  bool drain_scheduled = false;
  // Cleared under event_mutex by do_exit and after the loop ends; post_event and request_exit
  // refuse from then on.
  bool loop_alive = true;

  std::filesystem::path exe_dir;
  // Both stay empty when /proc/self/exe cannot be read.
  std::filesystem::path res_dir;

  // ---- AppHandle ----

  using AppHandle::emit;
  bool emit(const std::string& event, const Json& payload) override {
    // Invalid UTF-8 is replaced, so a payload with bad bytes still gives JSON text.
    return emit_text(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  bool emit_text(const std::string& event, const std::string& json) override {
    // No target: every window that listens to the event receives it.
    return post_event({event, json, std::nullopt});
  }
  std::filesystem::path resource_dir() const override { return res_dir; }
  std::filesystem::path executable_dir() const override { return exe_dir; }

  // Returns false without queueing once loop_alive is cleared, so the caller learns its event will
  // not be delivered.
  bool post_event(PendingEvent event) {
    std::lock_guard lock(event_mutex);
    if (!loop_alive) return false;
    event_queue.push_back(std::move(event));
    if (!drain_scheduled) {
      drain_scheduled = true;
      // The idle source gets this Impl with no destroy notify, so the Impl must outlive the loop.
      g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain_events, this, nullptr);
    }
    return true;
  }

  static gboolean drain_events(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::deque<PendingEvent> batch;
    {
      std::lock_guard lock(self->event_mutex);
      // Swapped out under the lock, so posting threads are not blocked while scripts are built and
      // evaluated. Events posted meanwhile schedule a fresh idle.
      batch.swap(self->event_queue);
      self->drain_scheduled = false;
    }
    // One evaluation per window for the whole batch, its events in their order: each evaluation costs
    // both processes far more than the event's own script. Each event's script is built once, and
    // only when some window listens: a page without a handler would drop it anyway.
    std::vector<std::string> scripts(batch.size());
    for (const auto& label : self->window_order) {
      auto it = self->windows.find(label);
      if (it == self->windows.end() || it->second->view == nullptr) continue;
      std::string joined;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& event = batch[i];
        // An emit_to event reaches only the window whose label is its target.
        if (event.target && *event.target != label) continue;
        if (!self->subscriptions.listens(label, event.event)) continue;
        if (scripts[i].empty()) scripts[i] = event_script(event.event, event.payload);
        if (joined.empty()) {
          joined = scripts[i];
        } else {
          // Joined by newlines into one evaluation; for example three events a window listens to
          // give one evaluate call with three lines.
          joined.append("\n").append(scripts[i]);
        }
      }
      if (joined.empty()) continue;
      // Evaluated with no callback or cancellable: no result is read back.
      webkit_web_view_evaluate_javascript(it->second->view, joined.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
    return G_SOURCE_REMOVE;
  }

  // Returns nullptr for an unknown label; every caller checks it.
  WindowState* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // ---- windows ----

  static std::filesystem::path storage_dir() {
    // The user's data folder (XDG_DATA_HOME or its default) with a fixed subfolder.
    std::filesystem::path dir = std::filesystem::path(g_get_user_data_dir()) / "quorix-translator";
    // make_private_dir returns a reason text on refusal. Without its storage the shell cannot run,
    // so it prints that text and aborts.
    if (auto refused = make_private_dir(dir)) {
      std::fprintf(stderr, "%s\n", refused->c_str());
      std::fflush(stderr);
      std::abort();
    }
    return dir;
  }

  void create_web_context() {
    const auto dir = storage_dir();
    const auto cache = std::filesystem::path(g_get_user_cache_dir()) / "quorix-translator";
    // Storage and cache both live in per-user folders. The local reference to the data manager is
    // dropped once the context holds it.
    WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", dir.c_str(), "base-cache-directory",
                     cache.c_str(), nullptr));
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    if (web_context == nullptr) SHELL_FAIL("cannot create the web context");
    // Every request of the scheme goes to serve_scheme, with this Impl as data.
    webkit_web_context_register_uri_scheme(web_context, kScheme, &Impl::serve_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // WebKit treats the scheme as secure and as one that CORS requests may target.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    // Automation is allowed only when the options ask for it.
    if (options.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
    }
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The driver's new-view request gets the first window in creation order that has a view, not a
    // new view; nullptr when none has one.
    for (const auto& label : self->window_order) {
      if (auto* w = self->find(label); w && w->view) return w->view;
    }
    return nullptr;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quorix-translator");
    webkit_application_info_set_version(info, 1, 0, 3);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_create_view), data);
    // The driver's end of the session closes only the window it looked at last, then drops the
    // session: the windows close as if their close buttons were pressed, so a driven program
    // never outlives its session.
    g_object_weak_ref(G_OBJECT(session), &Impl::on_automation_ended, data);
  }

  static void on_automation_ended(gpointer data, GObject*) {
    auto* self = static_cast<Impl*>(data);
    if (self->exiting) return;
    // Copied, since closing a window can destroy it and erase its label from window_order during
    // the loop.
    const auto labels = self->window_order;
    for (const auto& label : labels) {
      if (auto* w = self->find(label); w && w->window) gtk_window_close(w->window);
    }
  }

  static void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request without a path is looked up as the empty path.
    auto served = serve_asset(self->context.assets, path ? path : "");
    if (!served) {
      // serve_asset gave nothing, which the error text ties to an asset table without an index
      // page.
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset table has no index page");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The asset bytes move to the heap, and GBytes frees them through the lambda when its last
    // reference goes. The stream can outlive this function without a copy.
    auto* bytes_holder = new std::string(std::move(served->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(bytes_holder->data(), bytes_holder->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); },
                                               bytes_holder);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request holds its own reference to the response, so the three local references are
    // dropped here.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  void create_window(const AppWindowConfig& config) {
    auto state = std::make_unique<WindowState>();
    state->label = config.label;
    state->config = config;
    GtkWidget* window = gtk_application_window_new(gtk_app);
    if (window == nullptr) SHELL_FAIL("cannot create window " + config.label);
    state->window = GTK_WINDOW(window);
    gtk_window_set_title(state->window, config.title.c_str());
    // A default size only: the window manager or later calls may give another.
    gtk_window_set_default_size(state->window, config.size.width, config.size.height);
    // Hints are set only when a min or max size is configured; mask marks which halves of hints
    // apply.
    if (config.min_size || config.max_size) {
      GdkGeometry hints{};
      int mask = 0;
      if (config.min_size) {
        hints.min_width = config.min_size->width;
        hints.min_height = config.min_size->height;
        mask |= GDK_HINT_MIN_SIZE;
      }
      if (config.max_size) {
        hints.max_width = config.max_size->width;
        hints.max_height = config.max_size->height;
        mask |= GDK_HINT_MAX_SIZE;
      }
      gtk_window_set_geometry_hints(state->window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
    }
    gtk_window_set_resizable(state->window, config.resizable);
    gtk_window_set_deletable(state->window, config.closable);
    gtk_window_set_skip_taskbar_hint(state->window, config.skip_taskbar);
    // The one flag hides the window from both the taskbar and the pager.
    gtk_window_set_skip_pager_hint(state->window, config.skip_taskbar);
    gtk_window_set_keep_above(state->window, config.always_on_top);
    gtk_window_set_accept_focus(state->window, config.focusable);
    gtk_window_set_focus_on_map(state->window, config.focus);
    // Remembered so that show can set keep-above again after a hide.
    state->always_on_top = config.always_on_top;
    const Icon& icon = context.default_window_icon;
    // The icon is used only when its buffer has exactly width*height*4 bytes, one RGBA quadruple
    // per pixel; for example a 32x32 icon needs 4096 bytes.
    if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
      // The pixbuf borrows icon.rgba with no free function, so the context's icon must stay alive
      // and unchanged. The rowstride is width*4, without padding.
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                   icon.height, icon.width * 4, nullptr, nullptr);
      gtk_window_set_icon(state->window, pixbuf);
      g_object_unref(pixbuf);
    }

    if (config.decorations && config.overlay_title_bar) {
      // The page draws the only title bar: an empty title bar widget keeps the window client-side
      // decorated (frame, shadow, resize edges); left unshown, it takes no room above the page (the
      // theme gives a shown one a bar's height).
      gtk_window_set_titlebar(state->window, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    } else if (config.decorations) {
      // A header bar of our own, so every desktop shows the same buttons: no maximise button.
      GtkWidget* header = gtk_header_bar_new();
      gtk_header_bar_set_title(GTK_HEADER_BAR(header), config.title.c_str());
      gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
      gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(header),
                                           config.maximizable ? ":minimize,maximize,close" : ":minimize,close");
      gtk_window_set_titlebar(state->window, header);
      gtk_widget_show(header);
      state->header = GTK_HEADER_BAR(header);
    } else {
      // No frame at all: the window manager draws no title bar, borders or buttons.
      gtk_window_set_decorated(state->window, FALSE);
    }
    if (config.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(window);
      // Without an RGBA visual (no compositor), the window keeps its opaque visual and only the
      // paintable flag is set.
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
      gtk_widget_set_app_paintable(window, TRUE);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The name matches window.webkit.messageHandlers.quorix in ipc_script and the
    // script-message-received::quorix signal below.
    webkit_user_content_manager_register_script_message_handler(content, "quorix");
    const std::string ipc = ipc_script(config.label);
    // Injected into the top frame at document start, so the channel exists before any page script
    // runs.
    WebKitUserScript* script =
        webkit_user_script_new(ipc.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                               nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Added after the channel script, since dialog_script needs window.__QUORIX_IPC__ and does
    // nothing without it.
    if (dialog_plugin) {
      const std::string dialogs = dialog_script();
      WebKitUserScript* d = webkit_user_script_new(dialogs.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, d);
      webkit_user_script_unref(d);
    }

    WebKitSettings* settings = webkit_settings_new();
    // Developer tools, page access to the clipboard and console echo to stdout are all off.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_zoom_text_only(settings, FALSE);

    // Every window after the first shares the first one's web process: one page process for the program.
    WebKitWebView* related = nullptr;
    // The view is related to the first window in creation order that has one.
    for (const auto& label : window_order) {
      if (auto* other = find(label); other && other->view) {
        related = other->view;
        break;
      }
    }
    // A related view takes its context from the view it is related to; WebKit refuses both at once.
    const gboolean automation = options.automation ? TRUE : FALSE;
    GtkWidget* view =
        related != nullptr
            ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content,
                                      "settings", settings, "is-controlled-by-automation", automation, nullptr))
            : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                      content, "settings", settings, "is-controlled-by-automation", automation,
                                      nullptr));
    // The view holds its own references to the content manager and settings, so the local ones are
    // dropped.
    g_object_unref(content);
    g_object_unref(settings);
    if (view == nullptr) SHELL_FAIL("cannot create the web view of window " + config.label);
    state->view = WEBKIT_WEB_VIEW(view);
    if (config.transparent) {
      // A fully transparent background, so with an RGBA visual the desktop shows through wherever
      // the page paints nothing.
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(state->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window), view);

    WindowState* raw = state.get();
    // Both widgets point at the one WindowState, which windows owns from the end of this method.
    // Handlers read it back and treat missing data as an unknown window.
    g_object_set_data(G_OBJECT(view), "quorix-window", raw);
    g_object_set_data(G_OBJECT(window), "quorix-window", raw);
    // The WindowState is the data, so each message is known to come from this window; the Impl is
    // found through the content manager's data set on the next line.
    g_signal_connect(content, "script-message-received::quorix", G_CALLBACK(&Impl::on_script_message), raw);
    g_object_set_data(G_OBJECT(content), "quorix-impl", this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::on_context_menu), this);
    g_signal_connect(view, "close", G_CALLBACK(&Impl::on_view_close), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::on_window_state), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&Impl::on_focus_in), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(&Impl::on_focus_out), this);

    const std::string uri = std::string(kOrigin) + config.page;
    webkit_web_view_load_uri(state->view, uri.c_str());
    gtk_widget_show(view);
    if (config.visible) gtk_widget_show(window);
    // Registered last, so lookups during creation do not find this half-built window.
    window_order.push_back(config.label);
    windows.emplace(config.label, std::move(state));
  }

  void notify(WindowState* w, WindowEvent event) {
    // Copied, so a listener that adds another listener does not change the vector while it is
    // walked.
    auto listeners = w->listeners;
    for (auto& l : listeners) l(event);
  }

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* w = static_cast<WindowState*>(g_object_get_data(G_OBJECT(widget), "quorix-window"));
    if (w) self->notify(w, WindowEvent::CloseRequested);
    return FALSE;  // the window closes as usual
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* w = static_cast<WindowState*>(g_object_get_data(G_OBJECT(widget), "quorix-window"));
    if (!w) return;
    self->notify(w, WindowEvent::Destroyed);
    // Copied, because erasing from windows destroys the WindowState that holds the label.
    const std::string label = w->label;
    // Removes every copy of the label from the order.
    std::erase(self->window_order, label);
    self->windows.erase(label);
    // The window's subscriptions go with it, so drain_events never looks them up for a closed
    // window.
    self->subscriptions.forget(label);
  }

  // A new document starts without handlers; the old one's listens must not keep events flowing.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
    // Only a committed load means the new document has replaced the old one; the other load steps
    // leave subscriptions alone.
    if (load != WEBKIT_LOAD_COMMITTED) return;
    auto* w = static_cast<WindowState*>(g_object_get_data(G_OBJECT(view), "quorix-window"));
    if (w) static_cast<Impl*>(data)->subscriptions.forget(w->label);
  }

  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
    auto* w = static_cast<WindowState*>(g_object_get_data(G_OBJECT(widget), "quorix-window"));
    if (w) {
      // Updated on each state event, so is_fullscreen and is_minimized report the last state the
      // window system sent.
      w->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
      w->minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
      w->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    }
    return FALSE;
  }

  void focus_changed(GtkWidget* widget, bool focused) {
    auto* w = static_cast<WindowState*>(g_object_get_data(G_OBJECT(widget), "quorix-window"));
    if (!w) return;
    notify(w, focused ? WindowEvent::Focused : WindowEvent::Blurred);
    // Sent only to this window (its label is the target), with a bare JSON boolean as payload.
    post_event({"window://focus-changed", focused ? "true" : "false", w->label});
  }
  static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->focus_changed(widget, true);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->focus_changed(widget, false);
    return FALSE;
  }

  // The page (window.close) or the automation session (its end) asks the view to close: the window
  // closes as if its close button were pressed, with what that means for the window.
  static void on_view_close(WebKitWebView* view, gpointer) {
    auto* w = static_cast<WindowState*>(g_object_get_data(G_OBJECT(view), "quorix-window"));
    if (w && w->window) gtk_window_close(w->window);
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // no browser menu (reload, back) in an application window
  }

  static bool is_own_uri(const char* uri) {
    return uri != nullptr && g_str_has_prefix(uri, kOrigin);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // Other decisions, such as responses, keep WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      // Every new-window request is refused, whatever its URI. A navigation in the window goes
      // ahead only to the application's own origin.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_uri(uri)) {
        std::fprintf(stderr, "navigation refused: %s\n", uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
        // TRUE tells WebKit the decision was handled.
        return TRUE;
      }
    }
    return FALSE;
  }

  // ---- the bridge ----

  void answer(const std::string& label, long long id, bool ok, const Json& value) {
    // Invalid UTF-8 is replaced, so a value with bad bytes still gives an answer.
    answer_text(label, id, ok, value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  void answer_text(const std::string& label, long long id, bool ok, const std::string& json) {
    // The script is built on the calling thread; only its evaluation waits for the loop.
    const std::string script = answer_script(id, ok, json);
    // Held on the heap until the destroy notify deletes it, whether or not the job ran.
    auto* payload = new std::pair<Impl*, std::pair<std::string, std::string>>(this, {label, script});
    // With the default context, this runs at once when the caller owns the context and is queued
    // as a source otherwise.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* job = static_cast<std::pair<Impl*, std::pair<std::string, std::string>>*>(p);
          // A window closed in the meantime drops the answer without trace.
          if (auto* w = job->first->find(job->second.first); w && w->view) {
            webkit_web_view_evaluate_javascript(w->view, job->second.second.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
          }
          return G_SOURCE_REMOVE;
        },
        payload, [](gpointer p) { delete static_cast<std::pair<Impl*, std::pair<std::string, std::string>>*>(p); });
  }

  static void on_script_message(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<WindowState*>(data);
    auto* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(content), "quorix-impl"));
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    std::string text;
    // A message that is not a string goes on as empty text to parse_bridge_message.
    if (jsc_value_is_string(value)) {
      gchar* s = jsc_value_to_string(value);
      text = s ? s : "";
      g_free(s);
    }
    self->handle_message(w, text);
  }

  void handle_message(WindowState* w, const std::string& text) {
    const std::string label = w->label;
    auto parsed = parse_bridge_message(text);
    if (auto* error = std::get_if<BridgeError>(&parsed)) {
      std::fprintf(stderr, "bridge message refused from window %s: %s\n", label.c_str(), error->text.c_str());
      // Answered only when the refused message still gave its id; otherwise the page's promise
      // gets no answer.
      if (error->id) answer(label, *error->id, false, error->text);
      return;
    }
    auto message = std::get<BridgeMessage>(std::move(parsed));
    const long long id = message.id;
    // Checked on each message against the page's current URI, not only when the page loads.
    if (!is_own_uri(webkit_web_view_get_uri(w->view))) {
      answer(label, id, false, "command " + message.cmd + " refused: the page was not served by the application");
      return;
    }
    // The callback captures label and id by value. The reply is shared, so dialogs or the program
    // may answer after this method returns.
    auto reply = std::make_shared<Reply>(Reply::AsText{}, [this, label, id](bool ok, const std::string& json) {
      answer_text(label, id, ok, json);
    });
    if (auto builtin = builtin_name(message.cmd)) {
      // Built-in operations are checked against the allow list for this window; the program's own
      // commands below are not.
      if (!context.allow_list.allows(builtin->group, builtin->operation, label, true)) {
        reply->reject(not_allowed_text(message.cmd, label));
        return;
      }
      try {
        // A JSON type error from a missing or mistyped argument becomes a rejection that names the
        // command.
        run_builtin(*builtin, message.args, label, reply);
      } catch (const Json::exception& e) {
        reply->reject("invalid args for command " + message.cmd + ": " + e.what());
      }
      return;
    }
    CommandCall call;
    call.name = message.cmd;
    call.args = std::move(message.args);
    call.window = label;
    call.reply = reply;
    call.app = this;
    const std::string name = call.name;
    // No handler, or one that returns false, rejects with the command-not-found text. call has
    // been moved by then, so name was kept beforehand.
    if (!invoke || !invoke(std::move(call))) reply->reject(command_not_found_text(name));
  }

  // For example "translate" gives "Command translate not found".
  static std::string command_not_found_text(const std::string& name) { return "Command " + name + " not found"; }

  // ---- built-in operations ----

  static Json monitor_json(GdkMonitor* monitor) {
    // No monitor answers JSON null.
    if (monitor == nullptr) return nullptr;
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    // GDK geometry is logical and is multiplied by the scale to give physical pixels; for example
    // a 1920-wide monitor at scale 2 reports 3840.
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return Json{{"name", model ? Json(model) : Json(nullptr)},
                {"scale_factor", scale},
                {"position", {{"x", geometry.x * scale}, {"y", geometry.y * scale}}},
                {"size", {{"width", geometry.width * scale}, {"height", geometry.height * scale}}},
                {"work_area",
                 {{"position", {{"x", work.x * scale}, {"y", work.y * scale}}},
                  {"size", {{"width", work.width * scale}, {"height", work.height * scale}}}}}};
  }

  // The largest logical size the window's monitor shows, within the window system's limit.
  static std::pair<double, double> size_limit(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // A window not yet realized has no GdkWindow, so the primary monitor is used.
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(window)), gdk)
                              : primary_monitor(window);
    int width = kWindowCoordinateLimit, height = kWindowCoordinateLimit;
    if (monitor != nullptr) {
      GdkRectangle geometry;
      gdk_monitor_get_geometry(monitor, &geometry);
      // For example a 2560x1440 monitor gives (2560, 1440); without a monitor both stay at 32767.
      width = std::min(width, geometry.width);
      height = std::min(height, geometry.height);
    }
    return {static_cast<double>(width), static_cast<double>(height)};
  }

  static GdkMonitor* primary_monitor(GtkWindow* window) {
    GdkDisplay* display = window ? gtk_widget_get_display(GTK_WIDGET(window)) : gdk_display_get_default();
    if (display == nullptr) return nullptr;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Falls back to the first monitor when the display names no primary; nullptr when it has none.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return monitor;
  }

  void start_dragging(WindowState* w) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    int x = 0, y = 0;
    // The pointer position is in root coordinates, as begin_move_drag takes them; button 1 is the
    // primary button.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w->window, 1, x, y, gtk_get_current_event_time());
  }

  void run_builtin(const BuiltinName& name, const Json& args, const std::string& caller,
                   const std::shared_ptr<Reply>& reply) {
    const std::string& g = name.group;
    const std::string& op = name.operation;
    const std::string cmd = g + "." + op;
    if (g == "window") {
      if (op == "get_all_windows") {
        reply->resolve(window_order);
        return;
      }
      // A present "label" must be a string; otherwise the JSON type error reaches handle_message,
      // which rejects the call.
      const std::string label = args.contains("label") ? args.at("label").get<std::string>() : caller;
      WindowState* w = find(label);
      if (w == nullptr) {
        reply->reject("window not found: " + label);
        return;
      }
      run_window_op(w, op, args, reply);
      return;
    }
    if (g == "event") {
      if (op == "listen") {
        const auto event = args.at("event").get<std::string>();
        if (!valid_event_name(event)) {
          reply->reject("invalid event name: " + event);
          return;
        }
        subscriptions.listen(caller, event);
        // One counter for all windows; ids are never reused.
        reply->resolve(next_listener_id++);
      } else if (op == "unlisten") {
        const auto event = args.find("event");
        if (event != args.end() && event->is_string()) subscriptions.unlisten(caller, event->get<std::string>());
        reply->resolve(nullptr);
      } else if (op == "emit" || op == "emit_to") {
        const auto event = args.at("event").get<std::string>();
        if (!valid_event_name(event)) {
          reply->reject("invalid event name: " + event);
          return;
        }
        const Json payload = args.contains("payload") ? args.at("payload") : Json(nullptr);
        std::optional<std::string> target;
        if (op == "emit_to") target = args.at("target").get<std::string>();
        post_event({event, payload.dump(-1, ' ', false, Json::error_handler_t::replace), target});
        reply->resolve(nullptr);
      }
      return;
    }
    if (g == "app") {
      if (op == "name") return reply->resolve(context.package.name);
      if (op == "version") return reply->resolve(context.package.version_text);
      if (op == "identifier") return reply->resolve(context.identifier);
      if (op == "framework_version") {
        return reply->resolve(std::to_string(webkit_get_major_version()) + "." +
                              std::to_string(webkit_get_minor_version()) + "." +
                              std::to_string(webkit_get_micro_version()));
      }
      if (op == "supports_multiple_windows") return reply->resolve(true);
      if (op == "bundle_type") return reply->resolve(nullptr);
      return reply->reject(not_provided_text(cmd));
    }
    // Other dialog operations fall through to the final not-provided rejection.
    if (g == "dialog") {
      if (op == "message") return show_message(args, caller, reply);
      if (op == "save") return show_save(args, caller, reply);
    }
    if (g == "webview") {
      if (op == "get_all_webviews") return reply->resolve(window_order);
      if (op == "internal_toggle_devtools") {
        return reply->reject(cmd + " is not available: this build has no developer tools");
      }
    }
    // The whole shell group is refused with one text, whatever the operation.
    if (g == "shell") return reply->reject(cmd + " refused: plugin shell is not installed");
    reply->reject(not_provided_text(cmd));
  }

  void run_window_op(WindowState* w, const std::string& op, const Json& args, const std::shared_ptr<Reply>& reply) {
    GtkWindow* win = w->window;
    GtkWidget* widget = GTK_WIDGET(win);
    // The integer GDK scale. Logical values times scale give the physical ones reported below.
    const int scale = gtk_widget_get_scale_factor(widget);
    auto xy = [](int x, int y) { return Json{{"x", x}, {"y", y}}; };
    auto wh = [](int width, int height) { return Json{{"width", width}, {"height", height}}; };
    if (op == "show") {
      // The window manager drops "above" when a window is hidden, and GTK follows it: pin it again.
      if (w->always_on_top) gtk_window_set_keep_above(win, TRUE);
      gtk_widget_show(widget);
    } else if (op == "hide") {
      gtk_widget_hide(widget);
    } else if (op == "close") {
      // Answered before closing, since closing can destroy the window and this state with it.
      reply->resolve(nullptr);
      gtk_window_close(win);
      return;
    } else if (op == "minimize") {
      gtk_window_iconify(win);
    } else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
      // A window that may not be maximized or resized is left as it is, and the call still
      // resolves null.
      if (!w->config.maximizable || !w->config.resizable) {
        // nothing to toggle
      } else if (gtk_window_is_maximized(win)) {
        gtk_window_unmaximize(win);
      } else {
        gtk_window_maximize(win);
      }
    } else if (op == "set_position") {
      // A "type" of "Physical" divides by the scale, and any other or missing type keeps logical
      // units; for example Physical x 200 at scale 2 moves the window to logical 100.
      const double divisor = args.value("type", std::string("Logical")) == "Physical" ? scale : 1;
      constexpr double limit = kWindowCoordinateLimit;
      // After division, each coordinate must lie within plus or minus 32767.
      auto xy = read_window_pair(args, "window.set_position", "x", "y", divisor, {-limit, limit, limit});
      if (auto* refused = std::get_if<std::string>(&xy)) return reply->reject(*refused);
      const auto [x, y] = std::get<std::pair<int, int>>(xy);
      gtk_window_move(win, x, y);
    } else if (op == "set_size") {
      // Larger than the monitor is never shown, and near the window system's limit the page
      // process allocates gigabytes for it.
      const double divisor = args.value("type", std::string("Logical")) == "Physical" ? scale : 1;
      const auto [max_width, max_height] = size_limit(win);
      // Width and height must lie in [0, monitor size]; for example Physical width 3000 at scale 2
      // gives 1500, which a 1920-wide monitor accepts.
      auto size = read_window_pair(args, "window.set_size", "width", "height", divisor, {0, max_width, max_height});
      if (auto* refused = std::get_if<std::string>(&size)) return reply->reject(*refused);
      const auto [width, height] = std::get<std::pair<int, int>>(size);
      // A zero size becomes 1, the smallest size passed to GTK.
      gtk_window_resize(win, std::max(1, width), std::max(1, height));
    } else if (op == "set_always_on_top") {
      // Kept in state as well, so show can set it again after a hide.
      w->always_on_top = args.at("value").get<bool>();
      gtk_window_set_keep_above(win, w->always_on_top);
    } else if (op == "set_ignore_cursor_events") {
      w->ignore_cursor = args.at("value").get<bool>();
      // Only a realized window has a GdkWindow to shape; otherwise the flag is stored and no shape
      // is applied.
      if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
        if (w->ignore_cursor) {
          cairo_region_t* empty = cairo_region_create();
          // An empty input region lets pointer events pass through the whole window; nullptr below
          // restores the default region.
          gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
          cairo_region_destroy(empty);
        } else {
          gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
        }
      }
    } else if (op == "start_dragging") {
      start_dragging(w);
    } else if (op == "scale_factor") {
      // Each return in this chain answers with its value and skips the final null resolve.
      return reply->resolve(scale);
    } else if (op == "inner_position" || op == "outer_position") {
      int x = 0, y = 0;
      // GTK gives one position here, so inner and outer positions answer the same.
      gtk_window_get_position(win, &x, &y);
      return reply->resolve(xy(x * scale, y * scale));
    } else if (op == "inner_size") {
      // The inner size is the web view's allocation: the page area without the title bar.
      return reply->resolve(wh(gtk_widget_get_allocated_width(GTK_WIDGET(w->view)) * scale,
                               gtk_widget_get_allocated_height(GTK_WIDGET(w->view)) * scale));
    } else if (op == "outer_size") {
      int width = 0, height = 0;
      // A shown, realized window reports its frame extents, decorations included; otherwise GTK's
      // own size of the window is used.
      if (GdkWindow* gdk = gtk_widget_get_window(widget); gdk && gtk_widget_get_visible(widget)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        width = frame.width;
        height = frame.height;
      } else {
        gtk_window_get_size(win, &width, &height);
      }
      return reply->resolve(wh(width * scale, height * scale));
    } else if (op == "is_fullscreen") {
      return reply->resolve(w->fullscreen);
    } else if (op == "is_minimized") {
      return reply->resolve(w->minimized);
    } else if (op == "is_maximized") {
      // Asked of GTK on each call rather than read from the stored maximized flag.
      return reply->resolve(static_cast<bool>(gtk_window_is_maximized(win)));
    } else if (op == "is_focused") {
      return reply->resolve(static_cast<bool>(gtk_window_is_active(win)));
    } else if (op == "is_decorated") {
      return reply->resolve(w->config.decorations);
    } else if (op == "is_resizable") {
      return reply->resolve(static_cast<bool>(gtk_window_get_resizable(win)));
    } else if (op == "is_maximizable") {
      return reply->resolve(w->config.maximizable);
    } else if (op == "is_minimizable") {
      return reply->resolve(w->config.minimizable);
    } else if (op == "is_closable") {
      return reply->resolve(static_cast<bool>(gtk_window_get_deletable(win)));
    } else if (op == "is_visible") {
      return reply->resolve(static_cast<bool>(gtk_widget_get_visible(widget)));
    } else if (op == "is_enabled") {
      return reply->resolve(static_cast<bool>(gtk_widget_get_sensitive(widget)));
    } else if (op == "is_always_on_top") {
      return reply->resolve(w->always_on_top);
    } else if (op == "title") {
      const char* title = gtk_window_get_title(win);
      // A window without a title answers empty text.
      return reply->resolve(title ? title : "");
    } else if (op == "primary_monitor") {
      return reply->resolve(monitor_json(primary_monitor(win)));
    } else if (op == "current_monitor") {
      GdkDisplay* display = gtk_widget_get_display(widget);
      GdkWindow* gdk = gtk_widget_get_window(widget);
      return reply->resolve(monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : primary_monitor(win)));
    } else if (op == "available_monitors") {
      GdkDisplay* display = gtk_widget_get_display(widget);
      Json all = Json::array();
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
      }
      return reply->resolve(all);
    } else if (op == "monitor_from_point") {
      GdkDisplay* display = gtk_widget_get_display(widget);
      constexpr double limit = kWindowCoordinateLimit;
      // The point is always read as physical pixels and divided by the scale, whatever "type"
      // says.
      auto xy = read_window_pair(args, "window.monitor_from_point", "x", "y", scale, {-limit, limit, limit});
      if (auto* refused = std::get_if<std::string>(&xy)) return reply->reject(*refused);
      const auto [x, y] = std::get<std::pair<int, int>>(xy);
      return reply->resolve(monitor_json(gdk_display_get_monitor_at_point(display, x, y)));
    } else if (op == "cursor_position") {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
      int x = 0, y = 0;
      if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
        // A screen position, not one in the window; without a pointer the answer is (0, 0).
        gdk_device_get_position(pointer, nullptr, &x, &y);
      }
      return reply->resolve(xy(x * scale, y * scale));
    } else if (op == "theme") {
      gboolean dark = FALSE;
      // Reads only the prefer-dark setting, not the theme's name.
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return reply->resolve(dark ? "dark" : "light");
    } else {
      // Any operation not named above is refused with this text.
      return reply->reject("window." + op + " is not available on Linux");
    }
    // Operations that change state without a value of their own reach here and resolve null.
    reply->resolve(nullptr);
  }

  GtkWindow* parent_for(const std::string& label) {
    WindowState* w = find(label);
    // A hidden or unknown caller gives no parent window.
    return w && gtk_widget_get_visible(GTK_WIDGET(w->window)) ? w->window : nullptr;
  }

  void show_message(const Json& args, const std::string& caller, const std::shared_ptr<Reply>& reply) {
    const std::string message = args.at("message").get<std::string>();
    const std::string kind = args.contains("kind") && args["kind"].is_string() ? args["kind"].get<std::string>() : "info";
    // Any kind other than "error" or "warning" shows as info, and a missing or non-string title
    // falls back to the product name.
    const GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(parent_for(caller), GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_OK,
                                               "%s", message.c_str());
    const std::string title =
        args.contains("title") && args["title"].is_string() ? args["title"].get<std::string>() : context.product_name;
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // The heap copy keeps the reply alive for the signal handlers. The response handler's resolve
    // comes first, and the destroy handler's later one is dropped.
    auto* holder = new std::shared_ptr<Reply>(reply);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                       auto* r = static_cast<std::shared_ptr<Reply>*>(data);
                       (*r)->resolve(nullptr);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     holder);
    // destroy comes once, after a response or with the parent, so it alone deletes the holder.
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* r = static_cast<std::shared_ptr<Reply>*>(data);
                       (*r)->resolve(nullptr);
                       delete r;
                     }),
                     holder);
    gtk_widget_show(dialog);
  }

  void show_save(const Json& args, const std::string& caller, const std::shared_ptr<Reply>& reply) {
    // Read before the dialog opens, so that arguments of the wrong type refuse the call.
    const std::string title = optional_text_arg(args, "title").value_or("");
    const std::optional<std::string> default_path = optional_text_arg(args, "default_path");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent_for(caller),
                                                                GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (default_path) {
      const std::string& path = *default_path;
      // A bare name is suggested as the file name; a path with a slash also picks its folder.
      if (path.find('/') == std::string::npos) {
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), path.c_str());
      } else {
        gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), path.c_str());
      }
    }
    auto* holder = new std::shared_ptr<Reply>(reply);
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       auto* r = static_cast<std::shared_ptr<Reply>*>(data);
                       // Only accept gives a path; every other response resolves null.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                         (*r)->resolve(file ? Json(file) : Json(nullptr));
                         g_free(file);
                       } else {
                         (*r)->resolve(nullptr);
                       }
                       delete r;
                       // The native chooser has no owner, so its creation reference is dropped
                       // after the last use.
                       g_object_unref(d);
                     }),
                     holder);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // ---- the loop ----

  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The first activation builds everything. Later ones, such as a second launch handing over to
    // this instance, only report Reopen.
    if (!self->started) {
      self->started = true;
      self->create_web_context();
      // Windows without create_at_start are not created here.
      for (const auto& config : self->context.windows) {
        if (config.create_at_start) self->create_window(config);
      }
      // Ready reaches the run handler before the setup step runs.
      if (self->run_handler) self->run_handler(*self->owner, RunEvent::Ready);
      if (self->setup) self->setup(*self->owner);
      return;
    }
    if (self->run_handler) self->run_handler(*self->owner, RunEvent::Reopen);
  }

  static gboolean do_exit(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // ExitRequested is reported while events can still be posted; Exit comes after post_event has
    // started refusing.
    if (self->run_handler) self->run_handler(*self->owner, RunEvent::ExitRequested);
    self->exiting = true;
    {
      std::lock_guard lock(self->event_mutex);
      self->loop_alive = false;
    }
    if (self->run_handler) self->run_handler(*self->owner, RunEvent::Exit);
    // Ends the loop even though startup holds the application.
    g_application_quit(G_APPLICATION(self->gtk_app));
    return G_SOURCE_REMOVE;
  }
};

// Each WindowHandle call looks its window up by label and returns false once that window is gone.
bool WindowHandle::show() {
  auto* w = app_->impl_->find(label_);
  if (!w) return false;
  gtk_widget_show(GTK_WIDGET(w->window));
  return true;
}

bool WindowHandle::unminimize() {
  auto* w = app_->impl_->find(label_);
  if (!w) return false;
  gtk_window_deiconify(w->window);
  return true;
}

bool WindowHandle::set_focus() {
  auto* w = app_->impl_->find(label_);
  if (!w) return false;
  // Raises and focuses the window, and shows it when it is hidden.
  gtk_window_present(w->window);
  return true;
}

bool WindowHandle::hide_maximize_button() {
  auto* w = app_->impl_->find(label_);
  if (!w || !w->config.decorations) return false;
  if (w->config.overlay_title_bar) return true;  // the native title bar is empty: no button to hide
  // Only a decorated window without an overlay title bar has a header. The new layout drops the
  // maximize button, whatever maximizable was.
  if (!w->header) return false;
  gtk_header_bar_set_decoration_layout(w->header, ":minimize,close");
  return true;
}

bool WindowHandle::on_window_event(std::function<void(WindowEvent)> listener) {
  Application::Impl* impl = app_->impl_.get();
  // The listener is added on the loop, where listeners is used. The call returns true even when
  // the window is gone by then, and the listener is dropped in that case.
  auto* job = new std::pair<Application::Impl*, std::pair<std::string, std::function<void(WindowEvent)>>>(
      impl, {label_, std::move(listener)});
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<std::pair<Application::Impl*, std::pair<std::string, std::function<void(WindowEvent)>>>*>(p);
        if (auto* w = j->first->find(j->second.first)) w->listeners.push_back(std::move(j->second.second));
        delete j;
        return G_SOURCE_REMOVE;
      },
      job, nullptr);
  return true;
}

Application::Application(AppContext context, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->context = std::move(context);
  impl_->options = options;
  char buffer[4096];
  // readlink writes no terminator, so one byte is kept free and set below; a failure leaves both
  // folders empty.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) {
    buffer[n] = '\0';
    impl_->exe_dir = std::filesystem::path(buffer).parent_path();
    // Resources are in lib/quorix-translator beside the executable's folder; for example
    // /opt/a/bin/prog gives /opt/a/lib/quorix-translator.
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

// Callable from any thread: it reads loop_alive under the lock and schedules do_exit on the loop,
// and returns false once the loop is ending.
bool Application::request_exit(int code) {
  {
    std::lock_guard lock(impl_->event_mutex);
    if (!impl_->loop_alive) return false;
  }
  impl_->exit_code = code;
  g_idle_add(&Impl::do_exit, impl_.get());
  return true;
}

int Application::run(RunEventHandler handler) {
  impl_->run_handler = std::move(handler);
  // Runs before GTK starts, since the backend is read when the display opens.
  choose_display_backend();
  // The window's class on X11 (and its app id on Wayland) is the application id, so the desktop
  // entry of that name gives the window its icon.
  g_set_prgname(kApplicationId);
  impl_->gtk_app = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  if (impl_->gtk_app == nullptr) SHELL_FAIL("cannot create the application");
  // In the primary instance only: the loop ends on an exit request, not when no window is visible.
  g_signal_connect(impl_->gtk_app, "startup", G_CALLBACK(+[](GApplication* a, gpointer) {
                     g_application_hold(a);
                     gdk_set_program_class(kApplicationId);  // after GTK's start, which sets its own
                   }),
                   nullptr);
  g_signal_connect(impl_->gtk_app, "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
  // GTK sees only a program name; the process's own arguments are not passed on.
  char name[] = "quorix-translator";
  char* argv[] = {name, nullptr};
  // Blocks until quit; a second launch returns early after handing over to the primary instance.
  const int status = g_application_run(G_APPLICATION(impl_->gtk_app), 1, argv);
  {
    std::lock_guard lock(impl_->event_mutex);
    // Events posted after the loop has ended are refused from here on.
    impl_->loop_alive = false;
  }
  // A second launch hands over to the running instance and ends with the loop's own status.
  if (!impl_->started) return status;
  return impl_->exit_code;
}

}  // namespace quorix::shell
