#include <cstdlib>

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

std::optional<std::filesystem::path> home_dir(EmptyVariable empty) {
  for (std::string_view name : {"HOME", "USERPROFILE"}) {
    auto value = empty == EmptyVariable::kTaken ? env_var(name) : env_var_nonempty(name);
    if (value) return std::filesystem::path(*value);
  }
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  if (auto tmp = env_var_nonempty("TMPDIR")) return *tmp;
  return "/tmp";
}

std::filesystem::path shared_temp_dir() { return "/tmp"; }

}  // namespace brackwen
