#include <cstdio>

#include "shell/bridge_protocol.hpp"
#include "shell/bridge_script.hpp"
#include "shell/shell_impl.hpp"

namespace quorix::shell {

namespace {

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// No reply is asked for: the page answers nothing back.
void send_records(WebKitWebView* view, const std::string& records) {
  GVariant* text = g_variant_new_string(records.c_str());
  webkit_web_view_send_message_to_page(view, webkit_user_message_new(kDeliverMessage, text), nullptr, nullptr, nullptr);
}

}  // namespace

bool is_own_uri(const char* uri) { return uri != nullptr && g_str_has_prefix(uri, kOrigin); }

bool Application::Impl::emit(const std::string& event, const Json& payload) {
  return emit_text(event, json_text(payload));
}

bool Application::Impl::emit_text(const std::string& event, const std::string& json) {
  return post_event({event, json, std::nullopt});
}

bool Application::Impl::post_event(PendingEvent event) {
  return loop.post([this, event = std::move(event)] {
    // Built once, and only when some window listens: a page without a handler would drop it anyway.
    std::string script;
    for (const auto& label : window_order) {
      if (event.target && *event.target != label) continue;
      if (!subscriptions.listens(label, event.event)) continue;
      WindowState* w = find(label);
      if (w == nullptr || w->view == nullptr) continue;
      if (script.empty()) script = event_record(event.event, event.payload);
      queue_script(label, script);
    }
  });
}

void Application::Impl::queue_script(const std::string& label, const std::string& script) {
  for (auto& [window, joined] : batch_scripts) {
    if (window == label) {
      joined.append(",").append(script);
      return;
    }
  }
  batch_scripts.emplace_back(label, script);
}

// Each record is handed on by itself, so a listener that throws does not stop the rest of the batch.
void Application::Impl::flush_scripts() {
  auto scripts = std::move(batch_scripts);
  batch_scripts.clear();
  for (const auto& [label, joined] : scripts) {
    WindowState* w = find(label);
    if (w == nullptr || w->view == nullptr || w->process_gone) continue;
    if (w->bridge_ready) {
      send_records(w->view, joined);
      continue;
    }
    if (!w->told_evaluated) {
      // Slower, and costlier for the web process's memory: say so once per web process.
      w->told_evaluated = true;
      std::fprintf(stderr,
                   "quorix-translator: window %s: no word from the web process module; deliveries are evaluated\n",
                   label.c_str());
      std::fflush(stderr);
    }
    evaluate(w->view, delivery_script(joined));
  }
}

void Application::Impl::answer(const std::string& label, long long id, bool ok, const Json& value) {
  answer_text(label, id, ok, json_text(value));
}

// Through the queue: an event the command emitted is queued ahead of its answer. On the loop's own thread
// with nothing queued, the answer goes at once, as the page's round trip is then one evaluation.
void Application::Impl::answer_text(const std::string& label, long long id, bool ok, const std::string& json) {
  loop.run_or_post([this, label, script = answer_record(id, ok, json)] {
    if (WindowState* w = find(label); w && w->view) queue_script(label, script);
  });
}

void Application::Impl::handle_message(WindowState* w, const std::string& text) {
  const std::string label = w->label;
  auto parsed = parse_bridge_message(text);
  if (auto* error = std::get_if<BridgeError>(&parsed)) {
    std::fprintf(stderr, "bridge message refused from window %s: %s\n", label.c_str(), error->text.c_str());
    if (error->id) answer(label, *error->id, false, error->text);
    return;
  }
  auto message = std::get<BridgeMessage>(std::move(parsed));
  const long long id = message.id;
  if (!is_own_uri(webkit_web_view_get_uri(w->view))) {
    answer(label, id, false, "command " + message.cmd + " refused: the page was not served by the application");
    return;
  }
  auto reply = std::make_shared<Reply>(
      Reply::AsText{}, [this, label, id](bool ok, const std::string& json) { answer_text(label, id, ok, json); });
  if (auto builtin = builtin_name(message.cmd)) {
    if (!context.allow_list.allows(builtin->group, builtin->operation, label, true)) {
      reply->reject(not_allowed_text(message.cmd, label));
      return;
    }
    try {
      run_builtin(message.cmd, message.args, label, reply);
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
  if (!invoke || !invoke(std::move(call))) reply->reject("Command " + name + " not found");
}

}  // namespace quorix::shell
