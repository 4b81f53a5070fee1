/*
 * Gathers the figures from /proc/cpuinfo, sysinfo() and /sys/class/drm. A source that cannot be
 * read or parsed leaves its figure empty or 0, or its card out of the list, so callers see no
 * error. For video memory, the folder name is checked first, then the card's figure is read, and
 * the sort comes last because a directory listing has no set order.
 */
#include <sys/sysinfo.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "platform/files.h"
#include "platform/machine_info.h"

namespace brackwen {
namespace {

// The value of the first "model name" line of /proc/cpuinfo.
std::string processor_brand() {
  auto text = read_file("/proc/cpuinfo");
  if (!text) return {};
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        trim_unicode_space(line.substr(0, colon)) == "model name") {
      return std::string(trim_unicode_space(line.substr(colon + 1)));
    }
    // On a last line without a newline, end + 1 would wrap to 0, nothing would be removed and the
    // loop would never end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

// The card number of a folder named "card{digits}", or none (connectors are "card0-DP-1").
std::optional<uint32_t> card_number(std::string_view name) {
  if (!name.starts_with("card") || name.size() == 4) return std::nullopt;
  uint32_t number = 0;
  const auto [end, error] = std::from_chars(name.data() + 4, name.data() + name.size(), number);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return number;
}

}  // namespace

MachineInfo read_machine_info() {
  MachineInfo info;
  info.cpu = processor_brand();
  info.cores = std::thread::hardware_concurrency();
  struct sysinfo figures {};
  if (::sysinfo(&figures) == 0) {
    // totalram counts units of mem_unit bytes, not bytes.
    info.ram_bytes = static_cast<uint64_t>(figures.totalram) * figures.mem_unit;
  }
  return info;
}

std::vector<DriverVideoMemory> read_driver_video_memory() {
  std::vector<std::pair<uint32_t, DriverVideoMemory>> found;
  std::error_code error;
  // With the error_code forms a missing folder throws nothing, and a failed step ends the loop
  // with the cards found so far.
  for (std::filesystem::directory_iterator it("/sys/class/drm", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    const std::optional<uint32_t> number = card_number(name);
    if (!number) continue;
    auto text = read_file(it->path() / "device" / "mem_info_vram_total");
    if (!text) continue;
    const std::string_view digits = trim_unicode_space(*text);
    uint64_t bytes = 0;
    const auto [last, parsed] =
        std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
    if (parsed != std::errc() || last != digits.data() + digits.size()) continue;
    found.emplace_back(*number, DriverVideoMemory{.card = name, .bytes = bytes});
  }
  // Sorting by number puts card2 before card10; sorting by name would not.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DriverVideoMemory> cards;
  for (auto& [number, card] : found) cards.push_back(std::move(card));
  return cards;
}

}  // namespace brackwen
