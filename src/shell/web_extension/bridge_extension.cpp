// Loaded by the web process: hands the program's deliveries (answers and events, already JSON records) to
// the page without an answer of its own. A script evaluated for the program sends its result back, which
// cost a wake of each process per delivery while audio flows 33 times a second on each channel.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

#include "shell/bridge_script.hpp"

namespace {

using quorix::shell::kBridgeReadyMessage;
using quorix::shell::kDeliverMessage;

// The page's context and its `__deliver`, looked up once per document.
struct PageBridge {
  JSCContext* context = nullptr;
  JSCValue* deliver = nullptr;
  void clear() {
    if (deliver != nullptr) g_object_unref(deliver);
    if (context != nullptr) g_object_unref(context);
    deliver = nullptr;
    context = nullptr;
  }
};

void drop_bridge(gpointer data) {
  auto* bridge = static_cast<PageBridge*>(data);
  bridge->clear();
  delete bridge;
}

PageBridge* bridge_of(WebKitWebPage* page) {
  return static_cast<PageBridge*>(g_object_get_data(G_OBJECT(page), "quorix-bridge"));
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const bool main = webkit_frame_is_main_frame(frame);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!main) return;
  if (PageBridge* bridge = bridge_of(page)) bridge->clear();
}

JSCValue* deliver_of(WebKitWebPage* page, PageBridge* bridge) {
  if (bridge->deliver != nullptr) return bridge->deliver;
  if (bridge->context == nullptr) {
    // The frame API is marked for the next major version; it is this one's only way to the page's context.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    bridge->context = webkit_frame_get_js_context(webkit_web_page_get_main_frame(page));
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  JSCValue* ipc = jsc_context_get_value(bridge->context, "__QUORIX_IPC__");
  if (jsc_value_is_object(ipc)) {
    JSCValue* deliver = jsc_value_object_get_property(ipc, "__deliver");
    if (jsc_value_is_function(deliver))
      bridge->deliver = deliver;
    else
      g_object_unref(deliver);
  }
  g_object_unref(ipc);
  return bridge->deliver;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kDeliverMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  PageBridge* bridge = bridge_of(page);
  if (bridge == nullptr || parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING))
    return TRUE;
  JSCValue* deliver = deliver_of(page, bridge);
  if (deliver == nullptr) return TRUE;
  gsize size = 0;
  const gchar* records = g_variant_get_string(parameters, &size);
  std::string list;
  list.reserve(size + 2);
  list.append("[").append(records, size).append("]");
  // Read as JSON and handed to the page's own `__deliver`: no script is compiled for a delivery.
  JSCValue* value = jsc_value_new_from_json(bridge->context, list.c_str());
  if (value != nullptr) {
    JSCValue* result = jsc_value_function_call(deliver, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    if (result != nullptr) g_object_unref(result);
    g_object_unref(value);
  }
  if (JSCException* exception = jsc_context_get_exception(bridge->context)) {
    g_printerr("bridge delivery failed: %s\n", jsc_exception_get_message(exception));
    jsc_context_clear_exception(bridge->context);
  }
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_object_set_data_full(G_OBJECT(page), "quorix-bridge", new PageBridge, &drop_bridge);
  g_signal_connect(page, "user-message-received", G_CALLBACK(&on_user_message), nullptr);
  // The program keeps evaluating until it hears that this page can take deliveries.
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kBridgeReadyMessage, nullptr), nullptr, nullptr,
                                       nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(&on_window_object_cleared),
                   nullptr);
}
