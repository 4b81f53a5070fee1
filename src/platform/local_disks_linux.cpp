#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/local_disks.h"

namespace brackwen {
namespace {

// The fields of one line of the mount table that tell what is mounted where.
struct Mount {
  uint64_t device = 0;
  std::string mount_point;
  std::string source;
};

// The table writes a space, tab, newline or backslash in a path as a backslash and three octal
// digits.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = 0;
      const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 4, value, 8);
      if (error == std::errc() && end == text.data() + i + 4) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// One line: "id parent major:minor root mount-point options [optional...] - type source super".
std::optional<Mount> parse_line(const std::string& line) {
  std::istringstream fields(line);
  std::string id, parent, numbers, root, mount_point, options, word;
  if (!(fields >> id >> parent >> numbers >> root >> mount_point >> options)) return std::nullopt;
  while (fields >> word && word != "-") {
  }
  std::string type, source;
  if (word != "-" || !(fields >> type >> source)) return std::nullopt;
  const std::size_t colon = numbers.find(':');
  unsigned major = 0;
  unsigned minor = 0;
  if (colon == std::string::npos ||
      std::from_chars(numbers.data(), numbers.data() + colon, major).ec != std::errc() ||
      std::from_chars(numbers.data() + colon + 1, numbers.data() + numbers.size(), minor).ec !=
          std::errc()) {
    return std::nullopt;
  }
  return Mount{.device = static_cast<uint64_t>(makedev(major, minor)),
               .mount_point = unescape(mount_point),
               .source = unescape(source)};
}

bool lies_in(const std::string& path, std::string_view folder) {
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

std::optional<uint64_t> block_device_of(const std::string& source) {
  struct stat info;
  if (!source.starts_with('/') || ::stat(source.c_str(), &info) != 0 || !S_ISBLK(info.st_mode))
    return std::nullopt;
  return static_cast<uint64_t>(info.st_rdev);
}

// A partition's own entry has no "removable"; the disk that holds it has.
bool is_removable(uint64_t device) {
  const std::filesystem::path entry =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  for (const auto& file : {entry / "removable", entry / ".." / "removable"}) {
    std::ifstream in(file);
    char flag = 0;
    if (in >> flag) return flag == '1';
  }
  return false;
}

}  // namespace

LocalDisks LocalDisks::from_mount_table(
    std::string_view mount_table,
    const std::function<std::optional<uint64_t>(const std::string&)>& block_device,
    const std::function<bool(uint64_t)>& removable) {
  LocalDisks disks;
  std::istringstream lines{std::string(mount_table)};
  std::string line;
  while (std::getline(lines, line)) {
    const std::optional<Mount> mount = parse_line(line);
    if (!mount) continue;
    bool local = mount->mount_point == "/";
    if (!local && !lies_in(mount->mount_point, "/media") &&
        !lies_in(mount->mount_point, "/run/media")) {
      const std::optional<uint64_t> device = block_device(mount->source);
      local = device && !removable(*device);
    }
    if (local) disks.devices_.push_back(mount->device);
  }
  return disks;
}

LocalDisks LocalDisks::of_running_system() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  LocalDisks disks = from_mount_table(text.str(), block_device_of, is_removable);
  struct stat root;
  if (disks.devices_.empty() && ::stat("/", &root) == 0)
    disks.devices_.push_back(static_cast<uint64_t>(root.st_dev));
  return disks;
}

bool LocalDisks::holds(uint64_t device) const {
  return std::ranges::find(devices_, device) != devices_.end();
}

}  // namespace brackwen
