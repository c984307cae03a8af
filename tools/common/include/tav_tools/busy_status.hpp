// The exit status every tool of ours gives for a card another process holds
// (documented in README and each tool's --help).
#pragma once

namespace tav_tools {

inline constexpr int BUSY_STATUS = 4;

}  // namespace tav_tools
