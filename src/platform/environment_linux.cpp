#include <cstdlib>
#include <system_error>

#include "platform/environment.h"

namespace brackwen {

std::optional<std::string> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_var_nonempty(std::string_view name) {
  auto value = env_var(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::filesystem::path home_dir() {
  if (auto home = env_var_nonempty("HOME")) return *home;
  if (auto profile = env_var_nonempty("USERPROFILE")) return *profile;
  std::error_code ignored;
  return std::filesystem::current_path(ignored);
}

std::filesystem::path temp_dir() {
  if (auto tmp = env_var_nonempty("TMPDIR")) return *tmp;
  return "/tmp";
}

std::filesystem::path shared_temp_dir() { return "/tmp"; }

}  // namespace brackwen
