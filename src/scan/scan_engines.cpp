#include <yara.h>

#include <algorithm>
#include <system_error>

#include "base/utf8.h"
#include "platform/files.h"
#include "scan/scan_engines.h"

namespace brackwen {
namespace {

constexpr std::string_view kHashListDefaultName = "HashList.Match";

struct DataFolders {
  std::filesystem::path clamav, index, yara, hashes;
};

DataFolders data_folders(const std::filesystem::path& data_home) {
  const auto db = data_home / "db";
  return {db / "clamav", db / "index", db / "yara", db / "hashes"};
}

std::vector<std::filesystem::path> rule_folder_list(const DataFolders& folders,
                                                    const LoadOptions& options) {
  if (!options.yara_dirs.empty() || options.explicit_only) return options.yara_dirs;
  std::error_code error;
  if (std::filesystem::is_directory(folders.yara, error)) return {folders.yara};
  return {};
}

std::vector<std::filesystem::path> hash_file_list(const DataFolders& folders,
                                                  const LoadOptions& options) {
  if (!options.hash_files.empty() || options.explicit_only) return options.hash_files;
  return files_in_hashes_dir(folders.hashes);
}

void load_rules(const std::vector<std::filesystem::path>& rule_folders, LoadedEngines& loaded) {
  if (rule_folders.empty()) return;
  YaraRules rules = compile_rule_folders(rule_folders);
  for (const auto& [file, reason] : rules.skipped) {
    loaded.warnings.push_back(fmt::format("yara: skipped {}: {}", display(file), reason));
  }
  loaded.engines.yara = std::move(rules);
}

Status load_hash_lists(const std::vector<std::filesystem::path>& files, LoadedEngines& loaded) {
  for (const auto& file : files) {
    auto text = read_file(file);
    if (!text) return fail(text.error().wrap("reading {}", display(file)));
    if (!is_valid_utf8(*text)) {
      return fail(Error("the file is not valid UTF-8 text").wrap("reading {}", display(file)));
    }
    const std::string source = to_utf8_lossy(file.filename().native());
    const LoadCounts counts =
        loaded.engines.hash_lists.load_hash_list(*text, source, kHashListDefaultName);
    if (counts.bad > 0) {
      loaded.warnings.push_back(fmt::format("hashes: {}: {} loaded, {} lines not a hash",
                                            display(file), counts.loaded, counts.bad));
    }
    loaded.engines.hash_list_files.push_back(source);
  }
  return {};
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

Result<LoadedEngines> load_engines(const std::filesystem::path& data_home,
                                   const LoadOptions& options) {
  const DataFolders folders = data_folders(data_home);
  LoadedEngines loaded;
  load_rules(rule_folder_list(folders, options), loaded);
  if (auto lists = load_hash_lists(hash_file_list(folders, options), loaded); !lists) {
    return fail(lists.error());
  }
  return loaded;
}

std::vector<std::string> describe_engines(const ScanEngines& engines) {
  std::vector<std::string> lines;
  if (engines.hash_lists.distinct() > 0) {
    lines.push_back(fmt::format("hash lists: {} hashes from {} file(s)",
                                engines.hash_lists.distinct(), engines.hash_list_files.size()));
  }
  if (engines.yara) {
    lines.push_back(fmt::format("YARA {}: {} rules from {} file(s), {} file(s) failed",
                                YR_VERSION, engines.yara->rule_count, engines.yara->files.size(),
                                engines.yara->skipped.size()));
  }
  return lines;
}

bool has_database_files(const std::filesystem::path& folder) {
  static constexpr std::string_view kDatabaseEndings[] = {".cvd", ".cld", ".hdb", ".hsb",
                                                         ".ndb", ".mdb", ".msb"};
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return false;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) return false;
    const std::string name = lower_ascii(to_utf8_lossy(entries->path().filename().native()));
    if (name.size() < 4) continue;
    const bool is_database = std::ranges::any_of(
        kDatabaseEndings, [&](std::string_view ending) { return name.ends_with(ending); });
    if (is_database) return true;
  }
  return false;
}

std::vector<std::filesystem::path> files_in_hashes_dir(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return files;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    std::error_code status_error;
    if (entries->is_regular_file(status_error)) files.push_back(entries->path());
  }
  return files;
}

}  // namespace brackwen
