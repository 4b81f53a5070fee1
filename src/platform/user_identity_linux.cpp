#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/user_identity.h"

namespace brackwen {

bool running_as_administrator() { return ::geteuid() == 0; }

uint32_t effective_user_id() { return ::geteuid(); }

std::optional<std::string> effective_user_name() { return user_name(::geteuid()); }

std::optional<std::string> user_name(uint32_t id) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(id), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

}  // namespace brackwen
