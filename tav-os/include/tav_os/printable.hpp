// Printing text that came from outside (a recording, a package) to a terminal.
#pragma once

#include <string>
#include <string_view>

namespace tav_os {

// `text` with control bytes (C0, DEL and the C1 controls), backslashes and
// bytes that are not UTF-8 shown escaped ("\x1b", "\\", "\u009b"), so
// that nothing in it reaches a terminal as a command.
std::string printable(std::string_view text);

}  // namespace tav_os
