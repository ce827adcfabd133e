#pragma once

#include <string>

namespace quorix::shell {

// The page script installed at document start in every page of a window: the channel to the program.
std::string ipc_script(const std::string& window_label);

// The dialog plugin's page script: alert shows a message dialog without waiting; confirm awaits an
// operation that the allow list does not hold, so its promise rejects.
std::string dialog_script();

// Answers and events reach a page as JSON records, [0, id, ok, value] and [1, name, payload], joined by
// commas into one call of the page's `__deliver`.
std::string answer_record(long long id, bool ok, const std::string& json_value);
std::string event_record(const std::string& event, const std::string& json_payload);
// A script of the plain form `a.b.c(JSON)` is run by the engine's JSON reader, without compiling it: a
// compiled script keeps its code in the web process long after it ran (many MiB a minute of audio).
std::string delivery_script(const std::string& records);

// The web process's bridge module takes the records of a delivery as a message without a reply (the
// evaluation of a script always sends its result back) and says when a page is ready for them.
inline constexpr const char* kDeliverMessage = "quorix.deliver";
inline constexpr const char* kBridgeReadyMessage = "quorix.bridge-ready";
// Its folder, beside the program in the build and among the program's own files once installed.
inline constexpr const char* kWebExtensionFolder = "web-extensions";

}  // namespace quorix::shell
