#include <cstdlib>
#include <initializer_list>

#include "platform/environment.h"

namespace brackwen {
namespace {

// One step of a ladder of variables: the variable, and the folder beneath its value that the
// ladder names (none: the value itself).
struct Rung {
  std::string_view variable;
  std::string_view beneath = {};
};

// The folder the first rung whose variable gives a value names, an empty value read by
// `empty`'s rule; none when no rung gives one.
std::optional<std::filesystem::path> first_named(std::initializer_list<Rung> ladder,
                                                 EmptyVariable empty) {
  for (const Rung& rung : ladder) {
    auto value =
        empty == EmptyVariable::kTaken ? env_var(rung.variable) : env_var_nonempty(rung.variable);
    if (!value) continue;
    std::filesystem::path folder(*value);
    if (!rung.beneath.empty()) folder /= rung.beneath;
    return folder;
  }
  return std::nullopt;
}

}  // namespace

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
  return first_named({{"HOME"}, {"USERPROFILE"}}, empty);
}

std::optional<std::filesystem::path> user_data_dir() {
  return first_named(
      {{"LOCALAPPDATA"}, {"XDG_DATA_HOME"}, {"HOME", ".local/share"}, {"USERPROFILE"}},
      EmptyVariable::kSkipped);
}

std::filesystem::path temp_dir() {
  if (auto tmp = env_var_nonempty("TMPDIR")) return *tmp;
  return "/tmp";
}

std::filesystem::path shared_temp_dir() { return "/tmp"; }

}  // namespace brackwen
