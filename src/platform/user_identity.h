// The identity this process runs with.
//
// Thread-safe; reads the system's user database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brackwen {

// True when the process runs with the administrator's rights (effective user id 0 on Linux).
bool running_as_administrator();

// The effective user's numeric id.
uint32_t effective_user_id();

// The login name of the effective user; none when the user database has no entry for it.
std::optional<std::string> effective_user_name();

// The login name of the user `id`; none when the user database has no entry for it.
std::optional<std::string> user_name(uint32_t id);

}  // namespace brackwen
