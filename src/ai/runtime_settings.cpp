#include "ai/runtime_settings.h"

#include <fmt/format.h>

#include <string_view>

#include "base/data_folder.h"
#include "platform/environment.h"

namespace brackwen {

std::string RuntimeSettings::base_url() const { return fmt::format("http://127.0.0.1:{}", port); }

std::filesystem::path RuntimeSettings::model_dir() const { return DataFolder(home).models(); }

std::filesystem::path RuntimeSettings::pid_file() const {
  return DataFolder(home).runtime_pid_file();
}

std::filesystem::path RuntimeSettings::log_file() const {
  return DataFolder(home).runtime_log_file();
}

namespace {

// The port named by `text` by the rule of runtime_settings, or none.
std::optional<uint16_t> parse_runtime_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

RuntimeSettings runtime_settings(const std::filesystem::path& home, std::optional<uint16_t> port) {
  if (!port) {
    // An environment text that is not UTF-8 holds a byte that is no digit, so it is refused.
    const std::optional<std::string> text = env_var("BRACKWEN_PORT");
    port = text ? parse_runtime_port(*text) : std::nullopt;
  }
  return RuntimeSettings{.home = home, .port = port.value_or(kDefaultRuntimePort)};
}

}  // namespace brackwen
