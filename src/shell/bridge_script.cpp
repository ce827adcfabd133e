/*
 * Builds the JavaScript each page runs and the record strings the program sends back to it.
 * ipc_script installs a frozen, non-configurable window.__QUORIX_IPC__ object in the top frame
 * only. That object posts JSON messages {id, cmd, args} through the webkit message handler and
 * keeps pending promises by id. answer_record and event_record form the arrays that __deliver
 * dispatches by their first element (0 answer, 1 event), and delivery_script wraps comma-joined
 * records into one __deliver call. dialog_script depends on the channel object and returns early
 * without it.
 */
#include "shell/bridge_script.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

namespace quorix::shell {

std::string ipc_script(const std::string& window_label) {
  // The label becomes a JSON string literal, quotes and escapes included, so quotes or backslashes
  // in it stay inside the string spliced into the script.
  const std::string label = nlohmann::json(window_label).dump();
  // The early return stops a second injection or any subframe from replacing the channel. Ids
  // start at 1 and grow per page. A postMessage that throws removes its pending entry, so the
  // promise rejects instead of waiting, and __answer ignores ids it does not hold.
  return R"JS((function () {
  if (window.__QUORIX_IPC__ || window !== window.top) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorix;
  const pending = new Map();
  const subscribers = [];
  let nextId = 1;
  // JSON.stringify writes a lone surrogate (half an emoji) as an escape that is not Unicode text;
  // it goes as U+FFFD instead. Paired surrogates are written as characters, never escaped.
  const wellFormed = (text) => text.replace(/\\(?:\\|u(d[89a-f][0-9a-f]{2}))/g, (m, s) => (s ? '\\ufffd' : m));
  const ipc = {
    label: )JS" +
         label + R"JS(,
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          handler.postMessage(wellFormed(JSON.stringify({ id, cmd, args: args === undefined ? {} : args })));
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    subscribe(fn) { subscribers.push(fn); },
    __answer(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    __event(name, payload) {
      for (const fn of subscribers.slice()) {
        try { fn(name, payload); } catch (e) { console.error(e); }
      }
    },
    // Answers and events in their order.
    __deliver(records) {
      for (const m of records) {
        try { if (m[0] === 1) ipc.__event(m[1], m[2]); else ipc.__answer(m[1], m[2], m[3]); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__QUORIX_IPC__', { value: Object.freeze(ipc), writable: false, configurable: false });
})();)JS";
}

std::string dialog_script() {
  return R"JS((function () {
  const ipc = window.__QUORIX_IPC__;
  if (!ipc) return;
  window.alert = function (message) {
    ipc.invoke('dialog.message', { message: String(message) }).catch(() => undefined);
  };
  window.confirm = async function (message) {
    return ipc.invoke('dialog.confirm', { message: String(message) });
  };
})();)JS";
}

std::string answer_record(long long id, bool ok, const std::string& json_value) {
  // json_value is spliced in as is, so it must already be JSON text; for example id 7, ok true and
  // value "null" give [0,7,true,null].
  return "[0," + std::to_string(id) + "," + (ok ? "true" : "false") + "," + json_value + "]";
}

std::string event_record(const std::string& event, const std::string& json_payload) {
  // Audio events come many times a second: one allocation for the whole record.
  static constexpr std::string_view head = "[1,";
  const std::string name = nlohmann::json(event).dump();
  std::string record;
  // The +2 covers the comma between name and payload and the closing bracket; head supplies the
  // opening one.
  record.reserve(head.size() + name.size() + json_payload.size() + 2);
  record.append(head).append(name).append(",").append(json_payload).append("]");
  return record;
}

std::string delivery_script(const std::string& records) {
  static constexpr std::string_view head = "window.__QUORIX_IPC__.__deliver([";
  std::string script;
  // The +2 is for the closing "])". records must be comma-joined records without surrounding
  // brackets, which head and the tail supply.
  script.reserve(head.size() + records.size() + 2);
  script.append(head).append(records).append("])");
  return script;
}

}  // namespace quorix::shell
