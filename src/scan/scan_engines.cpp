/*
 * Builds the engine set a scan runs with: the signature database, the compiled YARA rules and the
 * hash lists. For each of them one helper picks the sources, from the options or else the data
 * folder, and another loads them into a shared LoadedEngines. A source that is absent leaves its
 * engine out without an error. A database or hash list that fails to load ends the whole load,
 * while skipped rule files and bad hash lines become warnings. describe_engines later turns the
 * finished set into text lines.
 */
#include "scan/scan_engines.h"

#include <algorithm>
#include <system_error>

#include "base/data_folder.h"
#include "base/utf8.h"
#include "clamav/index_lifecycle.h"
#include "hashdb/hash_list_parser.h"
#include "platform/files.h"

namespace brackwen {
namespace {

constexpr std::string_view kHashListDefaultName = "HashList.Match";

std::vector<std::filesystem::path> rule_folder_list(const DataFolder& folders,
                                                    const LoadOptions& options) {
  // Folders named in the options replace the default one rather than add to it. With explicit_only
  // set, an empty list stays empty, so no rules are loaded.
  if (!options.yara_dirs.empty() || options.explicit_only) return options.yara_dirs;
  std::error_code error;
  // The error_code overload returns false for a missing or unexaminable folder instead of
  // throwing, so a data folder without rules simply loads none.
  if (std::filesystem::is_directory(folders.rules(), error)) return {folders.rules()};
  return {};
}

// The regular files directly in `folder` (links followed), in the order the system lists them;
// entries that cannot be examined are left out; empty when the folder cannot be listed.
std::vector<std::filesystem::path> files_in_hashes_dir(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return files;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    // Kept apart from the loop's error, so that one entry whose status cannot be read is passed
    // over without ending the listing.
    std::error_code status_error;
    if (entries->is_regular_file(status_error)) files.push_back(entries->path());
  }
  return files;
}

std::vector<std::filesystem::path> hash_file_list(const DataFolder& folders,
                                                  const LoadOptions& options) {
  if (!options.hash_files.empty() || options.explicit_only) return options.hash_files;
  // Needs no check that the folder exists, because a folder that cannot be listed already gives an
  // empty list.
  return files_in_hashes_dir(folders.hashes());
}

std::optional<std::filesystem::path> database_folder(const DataFolder& folders,
                                                     const LoadOptions& options) {
  // A folder named in the options is returned without looking for database files in it, so a
  // problem there comes up when it is loaded. The default folder counts only if it holds such
  // files.
  if (options.clamav_dir) return options.clamav_dir;
  if (options.explicit_only || !has_database_files(folders.databases())) return std::nullopt;
  return folders.databases();
}

Status load_database(const DataFolder& folders, const LoadOptions& options, LoadedEngines& loaded) {
  const auto folder = database_folder(folders, options);
  // Having no database is a success: engines.clamav stays empty, and describe_engines then writes
  // no signatures line.
  if (!folder) return {};
  // The in-memory load takes no index folder; the other path works with the one under the data
  // folder.
  Result<SignatureDb> database = options.in_memory
                                     ? load_database_dir(*folder, options.include_pua)
                                     : open_or_build_index(*folder, options.include_pua,
                                                           folders.index(), options.index_rename);
  if (!database) return fail(database.error());
  if (options.in_memory) database->index = IndexOff{};
  loaded.engines.clamav.emplace(std::move(*database));
  return {};
}

// Signatures counted as skipped or unread: every second count of `by_type` and all of `unread`.
uint64_t skipped_or_unread(const Coverage& coverage) {
  // With by_type counts of (100, 3) and (50, 2) and 4 unread, the total is 3 + 2 + 4 = 9; the
  // first count of each pair is ignored.
  uint64_t total = 0;
  for (const auto& [kind, counts] : coverage.by_type) total += counts.second;
  for (const auto& [kind, count] : coverage.unread) total += count;
  return total;
}

// The compiled set is saved beside the index, and only there: a load that keeps the index off
// compiles every time.
void load_rules(const std::vector<std::filesystem::path>& rule_folders, const DataFolder& folders,
                const LoadOptions& options, LoadedEngines& loaded) {
  // Leaves engines.yara unset, which differs from a set that was compiled but holds zero rules:
  // only the latter gets a line in describe_engines.
  if (rule_folders.empty()) return;
  YaraRules rules = options.in_memory ? compile_rule_folders(rule_folders)
                                      : compile_rule_folders(rule_folders, folders.index());
  // A rule file that was skipped costs only a warning, and the remaining rules are still used. The
  // warnings are taken before the set is moved into the engines.
  for (const auto& [file, reason] : rules.skipped) {
    loaded.warnings.push_back(fmt::format("yara: skipped {}: {}", display(file), reason));
  }
  loaded.engines.yara = std::move(rules);
}

// Stops at the first file that cannot be read or is not UTF-8, so one such file fails
// load_engines. Lists from all files are merged into the same hash_lists.
Status load_hash_lists(const std::vector<std::filesystem::path>& files, LoadedEngines& loaded) {
  for (const auto& file : files) {
    auto text = read_file(file);
    if (!text) return fail(text.error().wrap("reading {}", display(file)));
    if (!is_valid_utf8(*text)) {
      return fail(Error("the file is not valid UTF-8 text").wrap("reading {}", display(file)));
    }
    // Only the file name is kept as the source, not its folder, so lists of the same name in two
    // folders share one label. The lossy conversion copes with names that are not valid UTF-8.
    const std::string source = to_utf8_lossy(file.filename().native());
    const LoadCounts counts =
        load_hash_list(loaded.engines.hash_lists, *text, source, kHashListDefaultName);
    // Lines that are not hashes do not fail the file; the hashes loaded from its other lines stay
    // in use.
    if (counts.bad > 0) {
      loaded.warnings.push_back(fmt::format("hashes: {}: {} loaded, {} lines not a hash",
                                            display(file), counts.loaded, counts.bad));
    }
    loaded.engines.hash_list_files.push_back(source);
  }
  return {};
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// The database goes first, so its failure returns before any rules are compiled. Warnings
// therefore come in load order, YARA's before those of the hash lists. On failure the partly
// filled set is discarded and the caller gets only the error.
Result<LoadedEngines> load_engines(const std::filesystem::path& data_home,
                                   const LoadOptions& options) {
  const DataFolder folders(data_home);
  LoadedEngines loaded;
  if (auto database = load_database(folders, options, loaded); !database) {
    return fail(database.error());
  }
  load_rules(rule_folder_list(folders, options), folders, options, loaded);
  if (auto lists = load_hash_lists(hash_file_list(folders, options), loaded); !lists) {
    return fail(lists.error());
  }
  return loaded;
}

std::vector<std::string> describe_engines(const ScanEngines& engines) {
  std::vector<std::string> lines;
  // Tests the hashes rather than the files, so lists that were read but held no hash produce no
  // line.
  if (engines.hash_lists.distinct() > 0) {
    lines.push_back(fmt::format("hash lists: {} hashes from {} file(s)",
                                engines.hash_lists.distinct(), engines.hash_list_files.size()));
  }
  if (engines.clamav) {
    const SignatureDb& db = *engines.clamav;
    // The heap figure is divided as an integer and so rounded down: an estimate just under 2 MiB
    // shows as 1.
    lines.push_back(fmt::format(
        "signatures: {} file hashes + {} program section hashes + {} byte patterns ({} skipped "
        "or unread), about {} MB on the heap",
        db.bad.distinct(), db.sections.distinct(), db.body.signatures.size(),
        skipped_or_unread(db.coverage), heap_bytes_estimate(db) / (1024 * 1024)));
  }
  if (engines.yara) {
    lines.push_back(fmt::format("{}: {} rules from {} file(s), {} file(s) failed",
                                yara_engine_label(), engines.yara->rule_count,
                                engines.yara->files.size(), engines.yara->skipped.size()));
  }
  return lines;
}

// Judges by name alone, without opening anything, and stops at the first match. Names are
// lowercased first, so MAIN.CVD counts like main.cvd. A folder that cannot be listed answers
// false, the same as an empty one.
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

}  // namespace brackwen
