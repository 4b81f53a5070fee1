// The table of the page's commands: each command's name, its declared arguments and the binding
// of its body, in the order the handler list registers them.
//
// Each binding calls the body with the shared App and the arguments, read by their declared
// names, and turns the body's result into the reply: a value as it stands, nothing as null, a text
// as a JSON string, and an error in the form the command shows (its outermost message alone, or
// the message and causes).
#pragma once

#include <vector>

#include "commands/command_layer.h"

namespace brackwen {

// The commands with their bodies, in registration order. The table is immutable and may be
// built any number of times.
std::vector<CommandSpec> app_command_table();

}  // namespace brackwen
