#pragma once

#include <string>

namespace quorix::shell {

// The page script installed at document start in every page of a window: the channel to the program.
std::string ipc_script(const std::string& window_label);

// The dialog plugin's page script: alert shows a message dialog without waiting; confirm awaits an
// operation that the allow list does not hold, so its promise rejects.
std::string dialog_script();

// The JavaScript that hands an answer or an event to a page.
std::string answer_script(long long id, bool ok, const std::string& json_value);
std::string event_script(const std::string& event, const std::string& json_payload);

}  // namespace quorix::shell
