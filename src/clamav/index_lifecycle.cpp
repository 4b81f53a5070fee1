#include "clamav/index_lifecycle.h"

#include <system_error>

#include "base/utf8.h"
#include "clamav/fingerprint.h"
#include "clamav/index_file.h"
#include "platform/file_status.h"
#include "platform/folder_entries.h"
#include "platform/free_heap.h"
#include "platform/process.h"

namespace brackwen {
namespace {

bool regular_file_at(const std::filesystem::path& path) {
  auto info = file_status_if_present(path, /*follow_links=*/true);
  return info && info->has_value() && (*info)->kind == FileKind::kRegular;
}

bool anything_at(const std::filesystem::path& path) {
  auto info = file_status_if_present(path, /*follow_links=*/false);
  return !info || info->has_value();
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Names of the index folder's entries that begin with `prefix` (unreadable entries skipped).
std::vector<std::string> entries_with_prefix(const std::filesystem::path& index_dir,
                                             std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator entries(index_dir, error);
  if (error) return names;
  for (const auto end = std::filesystem::directory_iterator(); entries != end;
       entries.increment(error)) {
    if (error) break;
    std::string name = entries->path().filename().native();
    if (name.starts_with(prefix)) names.push_back(std::move(name));
  }
  return names;
}

// Writes the database and its matcher cache under temporary names beside `path`.
Status write_temporaries(const SignatureDb& db, const Fingerprint& fingerprint,
                         const std::filesystem::path& index_dir,
                         const std::filesystem::path& temporary) {
  // The system's own error of making the folder is the reason shown (EEXIST when a file
  // stands at its path).
  if (auto made = create_folders(index_dir); !made) return made;
  return write_index(db, fingerprint, temporary);
}

}  // namespace

Result<SignatureDb> open_or_build_index(const std::filesystem::path& db_dir, bool pua,
                                        const std::filesystem::path& index_dir,
                                        NoReplaceRename rename) {
  auto fingerprint = fingerprint_database_dir(db_dir, pua);
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  const std::string name = index_file_name(*fingerprint);
  const std::string prefix = index_name_prefix(*fingerprint);
  const std::filesystem::path path = index_dir / name;
  const std::filesystem::path cache = matcher_cache_path(path);

  std::string reason;
  if (regular_file_at(path)) {
    auto opened = open_index(path, *fingerprint);
    if (opened) return opened;
    reason = "the existing index was unusable: " + opened.error().message();
  } else {
    reason = entries_with_prefix(index_dir, prefix).empty() ? "first run"
                                                            : "the databases or the reader changed";
  }

  const std::string pid = std::to_string(current_process_id());
  const std::filesystem::path temporary = index_dir / (name + ".tmp-" + pid);
  {
    // The database read from the files is released at the end of this block, before anything
    // is mapped, so the heap copy and the mapping are never held together.
    auto db = load_database_dir(db_dir, pua);
    if (!db) return fail(std::move(db.error()));
    if (auto written = write_temporaries(*db, *fingerprint, index_dir, temporary); !written) {
      remove_quietly(temporary);
      db->index = IndexNotUsed{written.error().full_text()};
      return db;
    }
    // The matcher cache is only a speed-up: a start without it builds the matcher.
    ignore_error(write_matcher_cache(db->body, cache),
                 "a start without the cache builds the matcher");
  }
  // Reading the files took several times the database's size on the heap. All of it is free
  // now, but the allocator would keep it, so a long-running program would hold the build's peak
  // for good; and the engines mapped next are then laid out as after a start from the index.
  release_free_heap();

  if (anything_at(path)) {
    // Another process may have built it meanwhile: a usable file stays, any other goes.
    if (!open_index(path, *fingerprint)) remove_quietly(path);
  }
  ignore_error(rename_no_replace(temporary, path, rename),
               "a file another process put there meanwhile stays");
  remove_quietly(temporary);

  auto opened = open_index(path, *fingerprint);
  if (!opened) {
    auto again = load_database_dir(db_dir, pua);
    if (!again) return fail(std::move(again.error()));
    again->index = IndexNotUsed{opened.error().full_text()};
    return again;
  }
  for (const std::string& entry : entries_with_prefix(index_dir, prefix)) {
    if (entry != name && entry != cache.filename().native()) remove_quietly(index_dir / entry);
  }
  opened->index = IndexBuilt{path, reason};
  return opened;
}

}  // namespace brackwen
