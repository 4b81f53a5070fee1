// The program's version text, shared by reports, the command line, the overview, the signature
// index fingerprint and the update client's user agent.
#pragma once

#include <string_view>

namespace brackwen {

inline constexpr std::string_view kVersion = "0.1.7";

}  // namespace brackwen
