/*
 * Declares the two small handlers that the dispatcher's table points at.
 */
#pragma once

#include "support/command.hpp"

namespace quorix {

void greet(const CommandCall& call);
void paste_text_to_focused_input(const CommandCall& call);

}  // namespace quorix
