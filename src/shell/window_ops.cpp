/*
 * Implements the bridge's built-in window commands on GTK. Each handler takes a BuiltinCall and
 * the target WindowState, acts on the GtkWindow or WebKit view, and answers through call.reply
 * when it returns a value or refuses input. Setters read pairs with read_window_pair, which yields
 * either an int pair or a refusal string; "Physical" input is divided by the scale factor, and
 * getters multiply GTK's logical values back up. Hiding, maximising and dragging only set flags in
 * WindowState (hide_when_restored, restore_pending, size_before_maximize, normal_on_map,
 * drag_pending); window_signals.cpp acts on them when the window manager reports a state change or
 * the pointer moves.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "shell/bridge_protocol.hpp"
#include "shell/shell_impl.hpp"

namespace quorix::shell {

namespace {

Json xy(int x, int y) { return Json{{"x", x}, {"y", y}}; }
Json wh(int width, int height) { return Json{{"width", width}, {"height", height}}; }

int scale_of(WindowState& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.window)); }

// Sizes and places given in physical pixels are divided down to GTK's logical ones.
double divisor_of(const BuiltinCall& call, WindowState& w) {
  // A missing "type" counts as Logical, giving divisor 1; "Physical" on a scale-2 monitor gives 2,
  // so a physical 1600 becomes a logical 800.
  return call.args.value("type", std::string("Logical")) == "Physical" ? scale_of(w) : 1;
}

// A null monitor becomes JSON null. GDK geometry is logical, so every value is multiplied by the
// monitor's scale: a logical 1280x720 monitor at scale 2 is reported as 2560x1440.
Json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  // The model can be null, which makes "name" JSON null rather than an empty string.
  const char* model = gdk_monitor_get_model(monitor);
  return Json{
      {"name", model ? Json(model) : Json(nullptr)},
      {"scale_factor", scale},
      {"position", xy(geometry.x * scale, geometry.y * scale)},
      {"size", wh(geometry.width * scale, geometry.height * scale)},
      {"work_area",
       {{"position", xy(work.x * scale, work.y * scale)}, {"size", wh(work.width * scale, work.height * scale)}}}};
}

// Uses the window's display, or the default display when there is no window. It falls back to
// monitor 0 when no primary is set, and returns null only when the display is missing or has no
// monitors.
GdkMonitor* primary_monitor(GtkWindow* window) {
  GdkDisplay* display = window ? gtk_widget_get_display(GTK_WIDGET(window)) : gdk_display_get_default();
  if (display == nullptr) return nullptr;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

GdkMonitor* current_monitor(GtkWindow* window) {
  // A window with no GdkWindow yet (not realized) has no monitor to ask about, so the primary
  // monitor stands in.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk ? gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(window)), gdk)
             : primary_monitor(window);
}

// The largest logical size the window's monitor shows, within the window system's limit.
std::pair<double, double> size_limit(GtkWindow* window) {
  // Starts at the window system limit and narrows it to the monitor's logical geometry: on a
  // 1920x1080 monitor the limit is 1920x1080. With no monitor, the plain limit stays.
  int width = kWindowCoordinateLimit, height = kWindowCoordinateLimit;
  if (GdkMonitor* monitor = current_monitor(window)) {
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    width = std::min(width, geometry.width);
    height = std::min(height, geometry.height);
  }
  return {static_cast<double>(width), static_cast<double>(height)};
}

GdkDevice* pointer_of(GtkWidget* widget) {
  // Null when the display has no default seat; callers check for it.
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

// Position bounds, in the same order as set_size's {0, max_width, max_height}: the first value
// allows negative coordinates down to -kWindowCoordinateLimit.
constexpr WindowPairLimits kCoordinates{-kWindowCoordinateLimit, kWindowCoordinateLimit, kWindowCoordinateLimit};

}  // namespace

namespace {

// A window manager that never answers the unmaximise must not keep the window on screen.
constexpr guint kHideAfterRestoreMs = 1000;

// Holds the label rather than a WindowState pointer, so the timer finds the window again by label
// and skips one that has been destroyed and erased in the meantime.
struct PendingHide {
  Application::Impl* app;
  std::string label;
};

gboolean hide_if_still_waiting(gpointer data) {
  // Takes ownership of the PendingHide allocated in hide_window, so it is freed on every path.
  std::unique_ptr<PendingHide> pending(static_cast<PendingHide*>(data));
  // Acts only if nothing cleared the flag first. on_window_state clears it when the unmaximise is
  // reported, and show_window clears it when the window is shown again within the second.
  if (WindowState* w = pending->app->find(pending->label); w && w->hide_when_restored) {
    w->hide_when_restored = false;
    // Resizes to the configured size so the next show does not come back at the maximised size.
    gtk_window_resize(w->window, w->config.size.width, w->config.size.height);
    gtk_widget_hide(GTK_WIDGET(w->window));
  }
  // One-shot: the timeout is removed after this single run.
  return G_SOURCE_REMOVE;
}

}  // namespace

void show_window(WindowState& w) {
  // Clearing this cancels a hide still waiting in hide_window, both in on_window_state and in the
  // timer.
  w.hide_when_restored = false;
  // Only a show of a hidden window arms the check in on_window_state that undoes a maximise the
  // window manager applies on map. shown_at keeps the place to return to.
  if (!gtk_widget_get_visible(GTK_WIDGET(w.window))) {
    w.normal_on_map = true;
    w.shown_at = w.position_on_show;
  }
  // The window manager drops "above" when a window is hidden, and GTK follows it: pin it again.
  if (w.always_on_top) gtk_window_set_keep_above(w.window, TRUE);
  gtk_widget_show(GTK_WIDGET(w.window));
  // The pending place from set_position on a hidden window is applied after the show, then dropped
  // so later shows do not reuse it.
  if (w.position_on_show) {
    gtk_window_move(w.window, w.position_on_show->first, w.position_on_show->second);
    w.position_on_show.reset();
  }
}

void hide_window(Application::Impl& app, WindowState& w) {
  // A drag waiting for motion must not start on a window being hidden.
  w.drag_pending = false;
  // Checks both GTK's answer and the flag kept from window-state events, since either may lag the
  // other.
  if (gtk_widget_get_visible(GTK_WIDGET(w.window)) && (gtk_window_is_maximized(w.window) || w.maximized)) {
    // The next show is at the configured size (window_signals.cpp hides once the maximise is undone).
    w.size_before_maximize.reset();
    // Cleared so on_window_state resizes to the configured size and hides, instead of restoring
    // the pre-maximise size.
    w.restore_pending = false;
    w.hide_when_restored = true;
    gtk_window_unmaximize(w.window);
    // The window stays visible until the unmaximise is reported or this one-second fallback fires,
    // whichever comes first.
    g_timeout_add(kHideAfterRestoreMs, &hide_if_still_waiting, new PendingHide{&app, w.label});
    return;
  }
  gtk_widget_hide(GTK_WIDGET(w.window));
}

void window_show(const BuiltinCall&, WindowState& w) { show_window(w); }

void window_hide(const BuiltinCall& call, WindowState& w) { hide_window(call.app, w); }

void window_close(const BuiltinCall& call, WindowState& w) {
  // The reply goes out before the close starts. The close runs delete-event and then destroy, and
  // on_destroy erases this window's state.
  call.reply->resolve(nullptr);
  gtk_window_close(w.window);
}

void window_minimize(const BuiltinCall&, WindowState& w) { gtk_window_iconify(w.window); }

void window_toggle_maximize(const BuiltinCall&, WindowState& w) {
  // Returns without resolving or rejecting the reply.
  if (!w.config.maximizable || !w.config.resizable) return;  // nothing to toggle
  w.drag_pending = false;
  // An explicit toggle must not be mistaken in on_window_state for a maximise imposed on map.
  w.normal_on_map = false;
  if (gtk_window_is_maximized(w.window) || w.maximized) {
    // Some window managers hand an undecorated window back at its maximised size: once the state
    // has changed, the old size is asked for again (window_signals.cpp).
    w.restore_pending = w.size_before_maximize.has_value();
    gtk_window_unmaximize(w.window);
  } else {
    // Example: an 800x600 window keeps (800, 600) here. On the later unmaximise restore_pending
    // becomes true, and on_window_state resizes back to 800x600 once the state reports not
    // maximised.
    int width = 0, height = 0;
    gtk_window_get_size(w.window, &width, &height);
    w.size_before_maximize = std::make_pair(width, height);
    w.restore_pending = false;
    gtk_window_maximize(w.window);
  }
}

void window_set_position(const BuiltinCall& call, WindowState& w) {
  // With type "Physical" on scale 2, (2400, 1200) moves the window to logical (1200, 600). A
  // refusal string is sent back as the rejection instead.
  auto pair = read_window_pair(call.args, "window.set_position", "x", "y", divisor_of(call, w), kCoordinates);
  if (auto* refused = std::get_if<std::string>(&pair)) return call.reply->reject(*refused);
  const auto [x, y] = std::get<std::pair<int, int>>(pair);
  gtk_window_move(w.window, x, y);
  // For a hidden window the place is also kept, and show_window moves there again after showing.
  if (gtk_widget_get_visible(GTK_WIDGET(w.window)))
    w.position_on_show.reset();
  else
    w.position_on_show = std::make_pair(x, y);
}

void window_set_size(const BuiltinCall& call, WindowState& w) {
  // Larger than the monitor is never shown, and near the window system's limit the page process
  // allocates gigabytes for it.
  const auto [max_width, max_height] = size_limit(w.window);
  // The upper bounds are the logical monitor size from size_limit, and the lower bound is 0.
  auto pair = read_window_pair(call.args, "window.set_size", "width", "height", divisor_of(call, w),
                               {0, max_width, max_height});
  if (auto* refused = std::get_if<std::string>(&pair)) return call.reply->reject(*refused);
  const auto [width, height] = std::get<std::pair<int, int>>(pair);
  // A width or height of 0 passes the read but is raised to 1 here.
  gtk_window_resize(w.window, std::max(1, width), std::max(1, height));
}

void window_set_always_on_top(const BuiltinCall& call, WindowState& w) {
  w.always_on_top = call.args.at("value").get<bool>();
  // Stored as well as applied, because show_window re-pins "above" from this flag.
  gtk_window_set_keep_above(w.window, w.always_on_top);
}

void window_set_ignore_cursor_events(const BuiltinCall& call, WindowState& w) {
  w.ignore_cursor = call.args.at("value").get<bool>();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  // On a window not realized yet, only the flag is stored; no input shape is set here.
  if (gdk == nullptr) return;
  // An empty input region lets clicks pass through the window; a null region restores the default
  // whole-window shape.
  if (w.ignore_cursor) {
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
}

void window_start_dragging(const BuiltinCall&, WindowState& w) {
  GdkDevice* pointer = pointer_of(GTK_WIDGET(w.window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (pointer == nullptr || gdk == nullptr) return;
  GdkModifierType buttons = static_cast<GdkModifierType>(0);
  gdk_device_get_state(pointer, gdk, nullptr, &buttons);
  if (!(buttons & GDK_BUTTON1_MASK)) return;  // released before the call came: a click
  int x = 0, y = 0;
  // Root coordinates, matched against event->x_root and y_root in on_pointer_motion.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The move itself starts in window_signals.cpp, at the first motion past the drag threshold.
  w.drag_pending = true;
  w.drag_from_x = x;
  w.drag_from_y = y;
}

void window_scale_factor(const BuiltinCall& call, WindowState& w) { call.reply->resolve(scale_of(w)); }

void window_position(const BuiltinCall& call, WindowState& w) {
  int x = 0, y = 0;
  gtk_window_get_position(w.window, &x, &y);
  // Logical position times scale: (100, 50) at scale 2 gives (200, 100).
  call.reply->resolve(xy(x * scale_of(w), y * scale_of(w)));
}

void window_inner_size(const BuiltinCall& call, WindowState& w) {
  const int scale = scale_of(w);
  // The view's allocation only; the title bar and frame are excluded.
  call.reply->resolve(wh(gtk_widget_get_allocated_width(GTK_WIDGET(w.view)) * scale,
                         gtk_widget_get_allocated_height(GTK_WIDGET(w.view)) * scale));
}

void window_outer_size(const BuiltinCall& call, WindowState& w) {
  GtkWidget* widget = GTK_WIDGET(w.window);
  int width = 0, height = 0;
  // A visible, realized window reports its frame extents, including the window manager frame.
  // Otherwise GTK's own size is used.
  if (GdkWindow* gdk = gtk_widget_get_window(widget); gdk && gtk_widget_get_visible(widget)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    width = frame.width;
    height = frame.height;
  } else {
    gtk_window_get_size(w.window, &width, &height);
  }
  call.reply->resolve(wh(width * scale_of(w), height * scale_of(w)));
}

// These answers come from flags updated by window-state events and from the config, not from GTK
// queries.
void window_is_fullscreen(const BuiltinCall& call, WindowState& w) { call.reply->resolve(w.fullscreen); }
void window_is_minimized(const BuiltinCall& call, WindowState& w) { call.reply->resolve(w.minimized); }
void window_is_decorated(const BuiltinCall& call, WindowState& w) { call.reply->resolve(w.config.decorations); }
void window_is_maximizable(const BuiltinCall& call, WindowState& w) { call.reply->resolve(w.config.maximizable); }
void window_is_minimizable(const BuiltinCall& call, WindowState& w) { call.reply->resolve(w.config.minimizable); }
void window_is_always_on_top(const BuiltinCall& call, WindowState& w) { call.reply->resolve(w.always_on_top); }
void window_is_maximized(const BuiltinCall& call, WindowState& w) {
  call.reply->resolve(static_cast<bool>(gtk_window_is_maximized(w.window)));
}
void window_is_focused(const BuiltinCall& call, WindowState& w) {
  call.reply->resolve(static_cast<bool>(gtk_window_is_active(w.window)));
}
void window_is_resizable(const BuiltinCall& call, WindowState& w) {
  call.reply->resolve(static_cast<bool>(gtk_window_get_resizable(w.window)));
}
void window_is_closable(const BuiltinCall& call, WindowState& w) {
  call.reply->resolve(static_cast<bool>(gtk_window_get_deletable(w.window)));
}
void window_is_visible(const BuiltinCall& call, WindowState& w) {
  call.reply->resolve(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.window))));
}
void window_is_enabled(const BuiltinCall& call, WindowState& w) {
  call.reply->resolve(static_cast<bool>(gtk_widget_get_sensitive(GTK_WIDGET(w.window))));
}

void window_title(const BuiltinCall& call, WindowState& w) {
  const char* title = gtk_window_get_title(w.window);
  // A window with no title answers "".
  call.reply->resolve(title ? title : "");
}

void window_primary_monitor(const BuiltinCall& call, WindowState& w) {
  call.reply->resolve(monitor_json(primary_monitor(w.window)));
}

void window_current_monitor(const BuiltinCall& call, WindowState& w) {
  call.reply->resolve(monitor_json(current_monitor(w.window)));
}

void window_available_monitors(const BuiltinCall& call, WindowState& w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
  Json all = Json::array();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
  call.reply->resolve(all);
}

void window_monitor_from_point(const BuiltinCall& call, WindowState& w) {
  // Points are always taken as physical here, whatever "type" says: (3840, 0) at scale 2 looks up
  // logical (1920, 0).
  auto pair = read_window_pair(call.args, "window.monitor_from_point", "x", "y", scale_of(w), kCoordinates);
  if (auto* refused = std::get_if<std::string>(&pair)) return call.reply->reject(*refused);
  const auto [x, y] = std::get<std::pair<int, int>>(pair);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
  call.reply->resolve(monitor_json(gdk_display_get_monitor_at_point(display, x, y)));
}

void window_cursor_position(const BuiltinCall& call, WindowState& w) {
  int x = 0, y = 0;
  // With no pointer device the answer is (0, 0).
  if (GdkDevice* pointer = pointer_of(GTK_WIDGET(w.window))) gdk_device_get_position(pointer, nullptr, &x, &y);
  call.reply->resolve(xy(x * scale_of(w), y * scale_of(w)));
}

void window_theme(const BuiltinCall& call, WindowState&) {
  gboolean dark = FALSE;
  // Only the prefer-dark setting is read; false, or a failed read, answers "light".
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  call.reply->resolve(dark ? "dark" : "light");
}

void window_not_on_linux(const BuiltinCall& call, WindowState&) {
  // The rejection names the command, so the page can tell which call is unsupported.
  call.reply->reject(call.cmd + " is not available on Linux");
}

}  // namespace quorix::shell
