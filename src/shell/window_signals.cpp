/*
 * Connects each window's GTK and WebKit signals to the application. connect_window_signals stores
 * the WindowState on the view and the window under "quorix-window", and the Impl on the content
 * manager. Handlers recover these with state_of and ignore objects without one. They forward
 * lifecycle and focus events to notify and post_event, drop subscriptions on destroy and on each
 * committed load, and keep the maximised, minimised and fullscreen flags current. They also finish
 * what window_ops.cpp starts: a hide waiting for an unmaximise, a size restore after an
 * unmaximise, and a pending drag that turns into a window move. Navigation away from the
 * application's own URIs, and new-window requests, are refused.
 */
#include <cstdio>
#include <cstring>

#include "shell/bridge_script.hpp"
#include "shell/shell_impl.hpp"

namespace quorix::shell {

namespace {

using Impl = Application::Impl;

WindowState* state_of(gpointer object) {
  return static_cast<WindowState*>(g_object_get_data(G_OBJECT(object), "quorix-window"));
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  if (auto* w = state_of(widget)) static_cast<Impl*>(data)->notify(w, WindowEvent::CloseRequested);
  return FALSE;  // the window closes as usual
}

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // Listeners are notified before the state is erased, so they still see the window.
  auto* w = state_of(widget);
  if (!w) return;
  self->notify(w, WindowEvent::Destroyed);
  // Copied because erasing from windows frees the WindowState, and with it w->label, which forget
  // still needs.
  const std::string label = w->label;
  std::erase(self->window_order, label);
  self->windows.erase(label);
  self->subscriptions.forget(label);
}

// A new document starts without handlers; the old one's listens must not keep events flowing.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  if (load != WEBKIT_LOAD_COMMITTED) return;
  auto* w = state_of(view);
  if (w == nullptr) return;
  // A committed load means a running page process again.
  w->process_gone = false;
  static_cast<Impl*>(data)->subscriptions.forget(w->label);
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
  if (auto* w = state_of(widget)) {
    // Runs on every state event; the branches below depend on this updated value.
    w->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    // normal_on_map comes from show_window. Events while withdrawn (unmapped) are skipped, so the
    // first event of the mapped window decides.
    if (w->normal_on_map && !(event->new_window_state & GDK_WINDOW_STATE_WITHDRAWN)) {
      // Mapped maximised though nothing asked for it since the show: back to its own size and place.
      w->normal_on_map = false;
      if (w->maximized) {
        // Cleared so the restore branch below does not apply an old pre-maximise size.
        w->size_before_maximize.reset();
        w->restore_pending = false;
        gtk_window_unmaximize(w->window);
        gtk_window_resize(w->window, w->config.size.width, w->config.size.height);
        if (w->shown_at) gtk_window_move(w->window, w->shown_at->first, w->shown_at->second);
      }
    }
    // Completes hide_window: once the unmaximise is reported, the window is resized to its
    // configured size and hidden, and the fallback timer finds nothing left to do.
    if (!w->maximized && w->hide_when_restored) {
      w->hide_when_restored = false;
      gtk_window_resize(w->window, w->config.size.width, w->config.size.height);
      gtk_widget_hide(widget);
    }
    // Completes a toggle from maximised: restores the size saved when window_toggle_maximize
    // maximised it.
    if (!w->maximized && w->restore_pending && w->size_before_maximize) {
      w->restore_pending = false;
      gtk_window_resize(w->window, w->size_before_maximize->first, w->size_before_maximize->second);
      w->size_before_maximize.reset();
    }
    w->minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    w->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  }
  return FALSE;
}

void focus_changed(Impl* self, GtkWidget* widget, bool focused) {
  auto* w = state_of(widget);
  if (!w) return;
  self->notify(w, focused ? WindowEvent::Focused : WindowEvent::Blurred);
  // The payload is the JSON text "true" or "false", addressed to this window's label.
  self->post_event({"window://focus-changed", focused ? "true" : "false", w->label});
}

gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
  focus_changed(static_cast<Impl*>(data), widget, true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
  focus_changed(static_cast<Impl*>(data), widget, false);
  return FALSE;
}

// WebKit shows no page a crossing that comes from a window raised over it under the pointer: the page
// hears of every real leave, grabs (a window drag) aside.
gboolean on_pointer_left(GtkWidget* widget, GdkEventCrossing* event, gpointer data) {
  // Crossings from grabs and into child windows are ignored; only normal leaves are posted.
  if (event->mode != GDK_CROSSING_NORMAL || event->detail == GDK_NOTIFY_INFERIOR) return FALSE;
  if (auto* w = state_of(widget)) static_cast<Impl*>(data)->post_event({"window://pointer-left", "null", w->label});
  return FALSE;
}

gboolean on_pointer_motion(GtkWidget* widget, GdkEventMotion* event, gpointer) {
  auto* w = state_of(widget);
  if (!w || !w->drag_pending) return FALSE;
  // Button 1 is no longer down: the press was a click, so the pending drag is dropped.
  if (!(event->state & GDK_BUTTON1_MASK)) {
    w->drag_pending = false;
    return FALSE;
  }
  // 8 stays in place if the setting cannot be read.
  int threshold = 8;
  g_object_get(gtk_widget_get_settings(widget), "gtk-dnd-drag-threshold", &threshold, nullptr);
  const double dx = event->x_root - w->drag_from_x, dy = event->y_root - w->drag_from_y;
  // With threshold 8, a move of (5, 5) squares to 50 < 64, so no drag; (6, 6) gives 72 and the
  // move starts.
  if (dx * dx + dy * dy < static_cast<double>(threshold) * threshold) return FALSE;
  w->drag_pending = false;
  // The move starts from the press point, not the current one, so the window follows the pointer
  // without jumping.
  gtk_window_begin_move_drag(w->window, 1, static_cast<int>(w->drag_from_x), static_cast<int>(w->drag_from_y),
                             event->time);
  return FALSE;
}

gboolean on_button_release(GtkWidget* widget, GdkEventButton* event, gpointer) {
  // A button-1 release ends any pending drag that never passed the threshold.
  if (auto* w = state_of(widget); w && event->button == 1) w->drag_pending = false;
  return FALSE;
}

// The page (window.close) or the automation session (its end) asks the view to close: the window
// closes as if its close button were pressed, with what that means for the window.
void on_view_close(WebKitWebView* view, gpointer) {
  auto* w = state_of(view);
  if (w && w->window) gtk_window_close(w->window);
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no browser menu (reload, back) in an application window
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Responses and other decision types get WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // New-window requests are always refused, and navigations are refused unless is_own_uri accepts
  // the URI. Returning TRUE marks the decision as handled.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_uri(uri)) {
    std::fprintf(stderr, "navigation refused: %s\n", uri ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_script_message(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data) {
  // The Impl comes from the content manager, while the WindowState arrives as this handler's user
  // data.
  auto* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(content), "quorix-impl"));
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  std::string text;
  // Non-string messages reach handle_message as empty text.
  if (jsc_value_is_string(value)) {
    gchar* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  self->handle_message(static_cast<WindowState*>(data), text);
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
  // Other user messages stay unhandled for other handlers.
  if (std::strcmp(webkit_user_message_get_name(message), kBridgeReadyMessage) != 0) return FALSE;
  if (auto* w = static_cast<WindowState*>(g_object_get_data(G_OBJECT(view), "quorix-window"))) w->bridge_ready = true;
  return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (auto* w = state_of(view)) static_cast<Impl*>(data)->web_process_ended(w, reason);
}

}  // namespace

void connect_window_signals(Impl& app, WindowState* w, WebKitUserContentManager* content) {
  Impl* self = &app;
  GtkWidget* view = GTK_WIDGET(w->view);
  GtkWidget* window = GTK_WIDGET(w->window);
  // The data is set before any handler is connected, so every handler can find the state.
  g_object_set_data(G_OBJECT(view), "quorix-window", w);
  g_object_set_data(G_OBJECT(window), "quorix-window", w);
  // The only handler given the WindowState as user data; the others get the Impl.
  g_signal_connect(content, "script-message-received::quorix", G_CALLBACK(&on_script_message), w);
  g_object_set_data(G_OBJECT(content), "quorix-impl", self);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), self);
  g_signal_connect(view, "context-menu", G_CALLBACK(&on_context_menu), self);
  g_signal_connect(view, "close", G_CALLBACK(&on_view_close), self);
  g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), self);
  g_signal_connect(view, "user-message-received", G_CALLBACK(&on_user_message), self);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), self);
  // The view must ask for leave, button-1 motion and release events, or the drag and pointer-left
  // handlers would never run.
  gtk_widget_add_events(view, GDK_LEAVE_NOTIFY_MASK | GDK_BUTTON1_MOTION_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(&on_pointer_motion), self);
  g_signal_connect(view, "button-release-event", G_CALLBACK(&on_button_release), self);
  g_signal_connect(view, "leave-notify-event", G_CALLBACK(&on_pointer_left), self);
  g_signal_connect(window, "delete-event", G_CALLBACK(&on_delete), self);
  g_signal_connect(window, "destroy", G_CALLBACK(&on_destroy), self);
  g_signal_connect(window, "window-state-event", G_CALLBACK(&on_window_state), self);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&on_focus_in), self);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&on_focus_out), self);
}

}  // namespace quorix::shell
