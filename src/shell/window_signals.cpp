#include <cstdio>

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
  auto* w = state_of(widget);
  if (!w) return;
  self->notify(w, WindowEvent::Destroyed);
  const std::string label = w->label;
  std::erase(self->window_order, label);
  self->windows.erase(label);
  self->subscriptions.forget(label);
}

// A new document starts without handlers; the old one's listens must not keep events flowing.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  if (load != WEBKIT_LOAD_COMMITTED) return;
  if (auto* w = state_of(view)) static_cast<Impl*>(data)->subscriptions.forget(w->label);
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
  if (auto* w = state_of(widget)) {
    w->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    w->minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    w->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  }
  return FALSE;
}

void focus_changed(Impl* self, GtkWidget* widget, bool focused) {
  auto* w = state_of(widget);
  if (!w) return;
  self->notify(w, focused ? WindowEvent::Focused : WindowEvent::Blurred);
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
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_uri(uri)) {
    std::fprintf(stderr, "navigation refused: %s\n", uri ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_script_message(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(content), "quorix-impl"));
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  std::string text;
  if (jsc_value_is_string(value)) {
    gchar* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  self->handle_message(static_cast<WindowState*>(data), text);
}

}  // namespace

void connect_window_signals(Impl& app, WindowState* w, WebKitUserContentManager* content) {
  Impl* self = &app;
  GtkWidget* view = GTK_WIDGET(w->view);
  GtkWidget* window = GTK_WIDGET(w->window);
  g_object_set_data(G_OBJECT(view), "quorix-window", w);
  g_object_set_data(G_OBJECT(window), "quorix-window", w);
  g_signal_connect(content, "script-message-received::quorix", G_CALLBACK(&on_script_message), w);
  g_object_set_data(G_OBJECT(content), "quorix-impl", self);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), self);
  g_signal_connect(view, "context-menu", G_CALLBACK(&on_context_menu), self);
  g_signal_connect(view, "close", G_CALLBACK(&on_view_close), self);
  g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), self);
  g_signal_connect(window, "delete-event", G_CALLBACK(&on_delete), self);
  g_signal_connect(window, "destroy", G_CALLBACK(&on_destroy), self);
  g_signal_connect(window, "window-state-event", G_CALLBACK(&on_window_state), self);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&on_focus_in), self);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&on_focus_out), self);
}

}  // namespace quorix::shell
