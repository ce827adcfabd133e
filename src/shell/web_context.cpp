#include "shell/bridge_script.hpp"
#include "shell/private_dir.hpp"
#include "shell/shell_impl.hpp"

namespace quorix::shell {

namespace {

std::filesystem::path storage_dir() {
  std::filesystem::path dir = std::filesystem::path(g_get_user_data_dir()) / "quorix-translator";
  // Without it the session would be lost without a word: the program refuses to start instead.
  if (auto refused = make_private_dir(dir)) shell_fail(*refused);
  return dir;
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Application::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(self->context.assets, path ? path : "");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset table has no index page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes_holder = new std::string(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      bytes_holder->data(), bytes_holder->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      bytes_holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<Application::Impl*>(data);
  for (const auto& label : self->window_order) {
    if (auto* w = self->find(label); w && w->view) return w->view;
  }
  return nullptr;
}

void close_driven_windows(Application::Impl* self) {
  if (self->exiting) return;
  // WebKit ends the session when a driven page's web process ends: the pages start again, and a
  // driver may attach to them anew.
  if (self->restart_source != 0 ||
      (!self->web_process_ends.empty() && self->web_process_ends.back() >= self->automation_since))
    return;
  const auto labels = self->window_order;
  for (const auto& label : labels) {
    if (auto* w = self->find(label); w && w->window) gtk_window_close(w->window);
  }
}

void on_automation_ended(gpointer data, GObject*) {
  // After the turn that ended it: a web process's end and its restart may be heard in that turn.
  g_idle_add(
      +[](gpointer data) -> gboolean {
        close_driven_windows(static_cast<Application::Impl*>(data));
        return G_SOURCE_REMOVE;
      },
      data);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  static_cast<Application::Impl*>(data)->automation_since = std::chrono::steady_clock::now();
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quorix-translator");
  webkit_application_info_set_version(info, 1, 0, 3);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&on_automation_create_view), data);
  // The driver's end of the session closes only the window it looked at last, then drops the
  // session: the windows close as if their close buttons were pressed, so a driven program
  // never outlives its session (unless its pages' web process ended it).
  g_object_weak_ref(G_OBJECT(session), &on_automation_ended, data);
}

}  // namespace

void Application::Impl::create_web_context() {
  const auto dir = storage_dir();
  const auto cache = std::filesystem::path(g_get_user_cache_dir()) / "quorix-translator";
  WebKitWebsiteDataManager* manager =
      WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", dir.c_str(),
                                               "base-cache-directory", cache.c_str(), nullptr));
  web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (web_context == nullptr) shell_fail("cannot create the web context");
  // Without the bridge module the pages are still served: deliveries are then evaluated.
  for (const auto& base : {res_dir, exe_dir}) {
    std::error_code ec;
    if (base.empty() || !std::filesystem::is_directory(base / kWebExtensionFolder, ec)) continue;
    webkit_web_context_set_web_extensions_directory(web_context, (base / kWebExtensionFolder).c_str());
    break;
  }
  webkit_web_context_register_uri_scheme(web_context, kScheme, &serve_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(&on_automation_started), this);
  }
}

}  // namespace quorix::shell
