/*
 * Settles what interrupted moves and restores left in a vault folder. tidy_vault lists the names
 * once and goes over them twice: first each marker is settled under its own lock, then stray
 * temporary files are removed. The order matters, because the second pass takes a moving marker
 * that still exists as a sign that the item's temporary files are in use. Removal errors are
 * dropped throughout, so one stubborn file does not stop the rest.
 */
#include "quarantine/vault_tidy.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/digest.h"
#include "base/hex.h"
#include "platform/file_lock.h"
#include "platform/file_reader.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/folder_entries.h"
#include "platform/held_folder.h"
#include "platform/process.h"

namespace brackwen {
namespace {

constexpr std::string_view kMovingExtension = ".moving";
constexpr std::string_view kRestoringExtension = ".restoring";
constexpr std::string_view kTemporaryExtension = ".part";

// Whether the regular file at `path` holds the item's bytes: its size and SHA-256. Reached
// without following any link on the way.
bool holds_item_bytes(const std::filesystem::path& path, const Item& item) {
  auto folder = HeldFolder::open_without_links(path.parent_path(), /*create_missing=*/false);
  if (!folder) return false;
  auto file = open_file(path.filename(), OpenPolicy::kBeneathHeldFolder, {.beneath = &*folder});
  // The size is compared first, so a file of another length is ruled out without reading it.
  if (!file || file->status().size != item.size) return false;
  Sha256 sha256;
  sha256.start();
  std::vector<char> buffer(1 << 20);
  for (uint64_t offset = 0;;) {
    // Reads until nothing more comes rather than up to item.size, so bytes added after the size
    // check change the digest and the file does not match.
    auto got = file->read_full_at(offset, std::as_writable_bytes(std::span(buffer)));
    if (!got) return false;
    if (*got == 0) break;
    sha256.feed(std::string_view(buffer.data(), *got));
    offset += *got;
  }
  return to_hex(sha256.finish()) == item.sha256;
}

// Removes the regular file `name` in the folder of `place`, reached without following links.
void remove_beside(const std::filesystem::path& place, const std::string& name) {
  auto folder = HeldFolder::open_without_links(place.parent_path(), /*create_missing=*/false);
  if (!folder) return;
  auto status = folder->status(name);
  // The identity from this status goes along with the removal, tying it to the file whose kind was
  // checked.
  if (status && status->kind == FileKind::kRegular)
    ignore_error(folder->remove_file(name, status->identity), "the next tidy tries again");
}

void remove_item(const VaultItemPaths& paths) {
  // Record before copy: a move's tidy stopped between the two leaves a copy without a record,
  // which tidy_move removes next time.
  ignore_error(remove_file(paths.record), "the next tidy tries again");
  ignore_error(remove_file(paths.copy), "the next tidy tries again");
}

// Finishes or undoes the move of `id` that a crash cut short.
void tidy_move(const std::filesystem::path& vault, const std::string& id,
               const VaultItemPaths& paths) {
  if (auto item = read_vault_item(vault, id)) {
    // Both must hold before the item goes: the copy exists and the original place still has the
    // same bytes. Otherwise the vault may have the only good copy, so the item stays.
    if (file_status(paths.copy, /*follow_links=*/false) &&
        holds_item_bytes(item->original_path, *item)) {
      remove_item(paths);
    }
  } else if (!file_status(paths.record, /*follow_links=*/false)) {
    // Reached only when no record exists. A record that is there but cannot be read keeps its
    // copy.
    ignore_error(remove_file(paths.copy), "the next tidy tries again");
  }
  ignore_error(remove_file(vault / vault_temporary_name(id, ".vault")),
               "the next tidy tries again");
  ignore_error(remove_file(vault / vault_temporary_name(id, ".json")), "the next tidy tries again");
}

// Finishes or undoes the restore of `id` to `target` that a crash cut short.
void tidy_restore(const std::filesystem::path& vault, const std::string& id,
                  const VaultItemPaths& paths, const std::filesystem::path& target) {
  // A relative path would be resolved against this process's working directory, not the restoring
  // one's, so it is not followed.
  if (target.empty() || !target.is_absolute()) return;
  auto item = read_vault_item(vault, id);
  if (item && holds_item_bytes(target, *item)) {
    remove_item(paths);
  } else {
    // Also taken when the record cannot be read; the vault's files are not touched here.
    remove_beside(target, restore_temporary_name(id));
  }
}

// Handles the marker `name` when no running program holds it.
void tidy_marker(const std::filesystem::path& vault, const std::string& name,
                 std::string_view extension) {
  // The caller has matched the extension, so the subtraction cannot wrap: "ab.moving" has 9
  // characters, less 7 leaves "ab".
  const std::string id = name.substr(0, name.size() - extension.size());
  auto paths = vault_item_paths(vault, id);
  if (!paths) return;
  const std::filesystem::path marker = vault / name;
  // The lock is kept until this function returns, so it covers both the tidying and the removal of
  // the marker.
  auto held = FileLock::try_acquire(marker);
  if (!held || !*held) return;
  if (extension == kMovingExtension) {
    tidy_move(vault, id, *paths);
  } else if (auto target = read_file(marker)) {
    tidy_restore(vault, id, *paths, std::filesystem::path(std::move(*target)));
  }
  // The marker goes last: a crash before this point leaves it in place, and the next run repeats
  // the work.
  ignore_error(remove_file(marker), "the next tidy finds the marker and tries again");
}

}  // namespace

std::filesystem::path vault_marker_path(const VaultItemPaths& paths, VaultMarker marker) {
  std::filesystem::path path = paths.copy;
  // A copy named "ab.vault" gives "ab.moving" or "ab.restoring" in the same folder.
  path.replace_extension(marker == VaultMarker::kMoving ? kMovingExtension : kRestoringExtension);
  return path;
}

std::string vault_temporary_name(std::string_view id, std::string_view extension) {
  // For "ab" and ".json" this gives ".ab.json.part". tidy_vault's second pass recognises the
  // leading dot and the ending, so they must change together.
  return fmt::format(".{}{}{}", id, extension, kTemporaryExtension);
}

std::string restore_temporary_name(std::string_view id) {
  return fmt::format(".{}.restore{}", id, kTemporaryExtension);
}

void tidy_vault(const std::filesystem::path& vault) {
  std::error_code error;
  std::vector<std::string> names;
  // Names are collected before anything is removed, since the walk need not reflect changes made
  // during it. An error ends the listing, and the names gathered so far are still handled.
  for (std::filesystem::directory_iterator entries(vault, error), end; !error && entries != end;
       entries.increment(error)) {
    names.push_back(entries->path().filename().native());
  }
  for (const std::string& name : names) {
    if (name.ends_with(kMovingExtension)) {
      tidy_marker(vault, name, kMovingExtension);
    } else if (name.ends_with(kRestoringExtension)) {
      tidy_marker(vault, name, kRestoringExtension);
    }
  }
  // A temporary file whose writer is gone: ".{id}.vault.part" and ".{id}.json.part" once no move
  // holds the id's marker, ".{id}.{marker}.{pid}.part" (a marker being made) once its process
  // has ended.
  for (const std::string& name : names) {
    if (!name.starts_with('.') || !name.ends_with(kTemporaryExtension)) continue;
    // ".ab.moving.123.part" becomes "ab.moving.123": the text before the first dot is the id "ab",
    // the text after the last is the process id "123".
    const std::string stem = name.substr(1, name.size() - 1 - kTemporaryExtension.size());
    auto paths = vault_item_paths(vault, stem.substr(0, stem.find('.')));
    if (!paths) continue;
    const std::string pid = stem.substr(stem.rfind('.') + 1);
    // At most 19 digits are accepted, which always fit in 64 bits, so std::stoull below cannot
    // throw. ".ab.vault.part" yields "vault" and is judged by its marker instead.
    const bool made_by_a_process =
        !pid.empty() && pid.size() < 20 && pid.find_first_not_of("0123456789") == std::string::npos;
    if (made_by_a_process
            ? process_runs(std::stoull(pid))
            : file_status(vault_marker_path(*paths, VaultMarker::kMoving), /*follow_links=*/false)
                  .has_value()) {
      continue;
    }
    ignore_error(remove_file(vault / name), "the next tidy tries again");
  }
}

}  // namespace brackwen
