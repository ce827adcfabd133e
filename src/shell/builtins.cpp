/*
 * Dispatches built-in operations by name through a table built from builtins.def. Each entry maps
 * a "group.operation" name to a handler taking a BuiltinCall. run_builtin packs the application,
 * name, arguments, caller label and shared reply into one BuiltinCall and looks the name up; an
 * unknown name is rejected with not_provided_text. Handlers answer only through call.reply, and
 * JSON type errors from at or get propagate out of run_builtin to its caller.
 */
#include <string_view>
#include <unordered_map>

#include "shell/bridge_protocol.hpp"
#include "shell/shell_impl.hpp"

namespace quorix::shell {

namespace {

using Handler = void (*)(const BuiltinCall& call);

// Finds the window the call names ("label", else the caller's); void operations answer null.
template <WindowOp op>
void on_window(const BuiltinCall& call) {
  // A present but non-string "label" throws the JSON type error rather than falling back to the
  // caller's window.
  const std::string label = call.args.contains("label") ? call.args.at("label").get<std::string>() : call.caller;
  WindowState* w = call.app.find(label);
  // Ends here, so op never runs on a missing window.
  if (w == nullptr) return call.reply->reject("window not found: " + label);
  op(call, *w);
  call.reply->resolve(nullptr);  // dropped when the operation answered already
}

void all_windows(const BuiltinCall& call) { call.reply->resolve(call.app.window_order); }

void no_devtools(const BuiltinCall& call) {
  call.reply->reject(call.cmd + " is not available: this build has no developer tools");
}

void no_shell_plugin(const BuiltinCall& call) {
  call.reply->reject(call.cmd + " refused: plugin shell is not installed");
}

// A missing "event" throws from at and a non-string one from get. An invalid name is rejected
// here, and nullopt tells the caller to stop without answering a second time.
std::optional<std::string> event_arg(const BuiltinCall& call) {
  auto event = call.args.at("event").get<std::string>();
  if (valid_event_name(event)) return event;
  call.reply->reject("invalid event name: " + event);
  return std::nullopt;
}

void event_listen(const BuiltinCall& call) {
  const auto event = event_arg(call);
  if (!event) return;
  call.app.subscriptions.listen(call.caller, *event);
  // One counter shared by all windows hands out increasing ids. The id is not stored, so unlisten
  // works by event name only.
  call.reply->resolve(call.app.next_listener_id++);
}

void event_unlisten(const BuiltinCall& call) {
  const auto event = call.args.find("event");
  if (event != call.args.end() && event->is_string())
    call.app.subscriptions.unlisten(call.caller, event->get<std::string>());
  // A missing or non-string event is not an error: the call still resolves null.
  call.reply->resolve(nullptr);
}

// emit and emit_to: the event is queued before the answer, so a listening caller sees it first.
void event_emit(const BuiltinCall& call) {
  const auto event = event_arg(call);
  if (!event) return;
  // A missing payload is sent as JSON null.
  const Json payload = call.args.contains("payload") ? call.args.at("payload") : Json(nullptr);
  std::optional<std::string> target;
  // Only emit_to reads "target"; emit leaves it empty, so every listening window receives the
  // event.
  if (call.cmd == "event.emit_to") target = call.args.at("target").get<std::string>();
  // Invalid UTF-8 in string values is replaced rather than throwing, so dumping the payload does
  // not fail on bad bytes.
  call.app.post_event({*event, payload.dump(-1, ' ', false, Json::error_handler_t::replace), target});
  call.reply->resolve(nullptr);
}

void app_name(const BuiltinCall& call) { call.reply->resolve(call.app.context.package.name); }
void app_version(const BuiltinCall& call) { call.reply->resolve(call.app.context.package.version_text); }
void app_identifier(const BuiltinCall& call) { call.reply->resolve(call.app.context.identifier); }
void app_supports_multiple_windows(const BuiltinCall& call) { call.reply->resolve(true); }
void app_bundle_type(const BuiltinCall& call) { call.reply->resolve(nullptr); }
// Reports the WebKit runtime's version as "major.minor.micro" text.
void app_framework_version(const BuiltinCall& call) {
  call.reply->resolve(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                      "." + std::to_string(webkit_get_micro_version()));
}

void dialog_message(const BuiltinCall& call) { call.app.show_message(call); }
void dialog_save(const BuiltinCall& call) { call.app.show_save(call); }

// A function-local static, built on first use. Its keys are string views into the literal names of
// builtins.def.
const std::unordered_map<std::string_view, Handler>& handlers() {
  static const std::unordered_map<std::string_view, Handler> table = {
#define QUORIX_BUILTIN(name, handler) {name, &handler},
#include "shell/builtins.def"
#undef QUORIX_BUILTIN
  };
  return table;
}

}  // namespace

void Application::Impl::run_builtin(const std::string& cmd, const Json& args, const std::string& caller,
                                    const std::shared_ptr<Reply>& reply) {
  const BuiltinCall call{*this, cmd, args, caller, reply};
  const auto it = handlers().find(cmd);
  // The reply is rejected and the function returns, so no handler is called for an unknown name.
  if (it == handlers().end()) return reply->reject(not_provided_text(cmd));
  it->second(call);
}

}  // namespace quorix::shell
