#include "shell/bridge_script.hpp"
#include "shell/shell_impl.hpp"

namespace quorix::shell {

namespace {

void set_size_hints(GtkWindow* window, const AppWindowConfig& config) {
  if (!config.min_size && !config.max_size) return;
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
  gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

void set_icon(GtkWindow* window, const Icon& icon) {
  if (icon.width <= 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4)) return;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                               icon.width * 4, nullptr, nullptr);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

void set_title_bar(WindowState& state, const AppWindowConfig& config) {
  if (config.decorations && config.overlay_title_bar) {
    // The page draws the only title bar: an empty title bar widget keeps the window client-side
    // decorated (frame, shadow, resize edges); left unshown, it takes no room above the page (the
    // theme gives a shown one a bar's height).
    gtk_window_set_titlebar(state.window, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  } else if (config.decorations) {
    // A header bar of our own, so every desktop shows the same buttons: no maximise button.
    GtkWidget* header = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), config.title.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(header),
                                         config.maximizable ? ":minimize,maximize,close" : ":minimize,close");
    gtk_window_set_titlebar(state.window, header);
    gtk_widget_show(header);
    state.header = GTK_HEADER_BAR(header);
  } else {
    gtk_window_set_decorated(state.window, FALSE);
  }
}

void add_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

void Application::Impl::create_window(const AppWindowConfig& config) {
  auto state = std::make_unique<WindowState>();
  state->label = config.label;
  state->config = config;
  GtkWidget* window = gtk_application_window_new(gtk_app);
  if (window == nullptr) shell_fail("cannot create window " + config.label);
  state->window = GTK_WINDOW(window);
  gtk_window_set_title(state->window, config.title.c_str());
  gtk_window_set_default_size(state->window, config.size.width, config.size.height);
  set_size_hints(state->window, config);
  gtk_window_set_resizable(state->window, config.resizable);
  gtk_window_set_deletable(state->window, config.closable);
  gtk_window_set_skip_taskbar_hint(state->window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(state->window, config.skip_taskbar);
  gtk_window_set_keep_above(state->window, config.always_on_top);
  gtk_window_set_accept_focus(state->window, config.focusable);
  gtk_window_set_focus_on_map(state->window, config.focus);
  state->always_on_top = config.always_on_top;
  set_icon(state->window, context.default_window_icon);
  set_title_bar(*state, config);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "quorix");
  add_script(content, ipc_script(config.label));
  if (dialog_plugin) add_script(content, dialog_script());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_zoom_text_only(settings, FALSE);

  // Every window after the first shares the first one's web process: one page process for the program.
  // WebKit keeps to that for every page these views load into a view without a running process (at
  // start, and after the process ended), but not for a reload, which gives each view its own.
  WebKitWebView* related = nullptr;
  for (const auto& label : window_order) {
    if (auto* other = find(label); other && other->view) {
      related = other->view;
      break;
    }
  }
  // A related view takes its context and its automation from the view it is related to; WebKit
  // refuses either with it.
  const gboolean automation = options.automation ? TRUE : FALSE;
  GtkWidget* view =
      related != nullptr
          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content,
                                    "settings", settings, nullptr))
          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
                                    "settings", settings, "is-controlled-by-automation", automation, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  if (view == nullptr) shell_fail("cannot create the web view of window " + config.label);
  state->view = WEBKIT_WEB_VIEW(view);
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(state->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  connect_window_signals(*this, state.get(), content);

  load_page(*state);
  gtk_widget_show(view);
  if (config.visible) gtk_widget_show(window);
  window_order.push_back(config.label);
  windows.emplace(config.label, std::move(state));
}

void Application::Impl::load_page(WindowState& w) {
  const std::string uri = std::string(kOrigin) + w.config.page;
  webkit_web_view_load_uri(w.view, uri.c_str());
}

void Application::Impl::notify(WindowState* w, WindowEvent event) {
  auto listeners = w->listeners;
  for (auto& l : listeners) l(event);
}

bool WindowHandle::show() {
  auto* w = app_->impl_->find(label_);
  if (!w) return false;
  show_window(*w);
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
  gtk_window_present(w->window);
  return true;
}

bool WindowHandle::hide() {
  auto* w = app_->impl_->find(label_);
  if (!w) return false;
  hide_window(*app_->impl_, *w);
  return true;
}

bool WindowHandle::hide_maximize_button() {
  auto* w = app_->impl_->find(label_);
  if (!w || !w->config.decorations) return false;
  if (w->config.overlay_title_bar) return true;  // the native title bar is empty: no button to hide
  if (!w->header) return false;
  gtk_header_bar_set_decoration_layout(w->header, ":minimize,close");
  return true;
}

bool WindowHandle::on_window_event(std::function<void(WindowEvent)> listener) {
  Application::Impl* impl = app_->impl_.get();
  return impl->loop.post([impl, label = label_, listener = std::move(listener)]() mutable {
    if (auto* w = impl->find(label)) w->listeners.push_back(std::move(listener));
  });
}

}  // namespace quorix::shell
