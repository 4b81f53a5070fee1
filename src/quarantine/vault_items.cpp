#include "quarantine/vault_items.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/digest.h"
#include "base/utf8.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/folder_entries.h"
#include "platform/os_error.h"
#include "platform/user_identity.h"
#include "quarantine/vault_claim.h"
#include "quarantine/vault_folder.h"
#include "quarantine/vault_scrambler.h"
#include "quarantine/vault_tidy.h"

namespace brackwen {
namespace {

// A restored file gets the permission bits it had, less setuid, setgid and sticky; an item moved
// by an earlier version, which kept none, comes back readable by its owner alone.
constexpr unsigned kRestoredBits = 0777;
constexpr unsigned kRestoredFileModeUnknown = 0600;

unsigned restored_mode(const Item& item) {
  return item.mode ? (*item.mode & kRestoredBits) : kRestoredFileModeUnknown;
}

// A restore never replaces a file and the page offers no other place to restore to, so the user
// is told to clear the original place.
Error already_exists(const std::filesystem::path& target) {
  return Error(fmt::format("{} already exists; move or rename that file first", display(target)));
}

// A record says where a file is written, so one that was edited into holding a foreign id or,
// when its path is the target, a relative place is refused.
Status check_record(std::string_view id, const Item& item, bool writes_to_original) {
  if (!is_vault_id(item.id)) return fail("not a quarantine id: {}", item.id);
  if (writes_to_original && !item.original_path.is_absolute()) {
    return fail("vault item {} records a relative path {}; not restored", id,
                display(item.original_path));
  }
  return {};
}

// The record's path is the canonical one, which held no link when the file was moved: a link on
// the way to it now would lead the file somewhere it never lay.
Error link_on_the_way(const std::filesystem::path& link) {
  return Error(fmt::format("{} is now a link; not restored", display(link)));
}

// A folder on the way to the target that someone else could change.
Error untrusted_folder(const UntrustedFolder& folder) {
  const std::string owner = user_name(folder.owner).value_or(fmt::format("user {}", folder.owner));
  if (folder.others_may_write) {
    return Error(fmt::format("{} belongs to {} and others may write to it; not restored",
                             display(folder.path), owner));
  }
  return Error(
      fmt::format("{} belongs to {}, not to the owner of the folder it lies in; not restored",
                  display(folder.path), owner));
}

// The folder `folder` held, through trusted folders only, made with what is missing when
// `create_missing`; the link or the untrusted folder on the way named in the error.
Result<HeldFolder> hold_target_folder(const VaultFileOps& ops, const std::filesystem::path& folder,
                                      bool create_missing) {
  std::filesystem::path link;
  UntrustedFolder untrusted;
  auto held = ops.hold_folder(folder, create_missing, &link, &untrusted);
  if (held) return held;
  if (!link.empty()) return fail(link_on_the_way(link));
  if (!untrusted.path.empty()) return fail(untrusted_folder(untrusted));
  return fail(std::move(held.error()));
}

// Writes `bytes` as the new file `name` in `folder` (the target `target`), named only once it is
// whole and never over anything there.
Status write_new_file(const VaultFileOps& ops, const HeldFolder& folder, const std::string& name,
                      const std::filesystem::path& target, std::string_view bytes, unsigned mode,
                      std::string_view id) {
  auto file = ops.create_in(folder, name, mode, restore_temporary_name(id));
  if (!file) return fail(file.error());
  if (auto written = (*file)->write(bytes); !written) return written;
  if (auto linked = (*file)->link_into_place(); !linked) {
    if (linked.error().os_code() == EEXIST) return fail(already_exists(target));
    return linked;
  }
  // A name that may not last is taken back: the item stays the one place of the file.
  if (auto synced = ops.sync_held_folder(folder); !synced) {
    if (auto made = ops.status_below(folder, name, nullptr)) {
      ignore_error(ops.remove_below(folder, name, made->identity),
                   "the failed sync is the one to tell");
    }
    return synced;
  }
  return {};
}

}  // namespace

Result<std::vector<Item>> list_vault_items(const std::filesystem::path& vault) {
  std::error_code error;
  std::filesystem::directory_iterator entries(vault, error);
  if (error) return fail(os_error(error.value()));
  std::vector<Item> items;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) return fail(os_error(error.value()));
    const std::filesystem::path& path = entries->path();
    if (path.extension() != ".json") continue;
    // A record that cannot be read (a folder, a link to nothing, one we may not read, one too
    // large to be a record) is passed over like one that does not parse: one bad entry must not
    // hide every other item from the page and from the overview's count.
    auto text = read_data_file(path);
    if (!text) continue;
    if (auto item = parse_item_json(*text)) items.push_back(std::move(*item));
  }
  if (error) return fail(os_error(error.value()));
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.id < b.id; });
  return items;
}

Result<Item> delete_vault_item(const std::filesystem::path& vault, std::string_view id,
                               const VaultFileOps& ops) {
  auto claimed = claim_vault_record(vault, id);
  if (!claimed) return fail(claimed.error());
  const VaultItemPaths& paths = claimed->paths;
  if (!claimed->item) {
    // A record that is no item says nothing to restore by; what is left of the item goes.
    if (auto removed = ops.remove(paths.copy); !removed && removed.error().os_code() != ENOENT) {
      return fail(removed.error());
    }
    if (auto removed = ops.remove(paths.record); !removed) return fail(removed.error());
    return fail("vault item {} was damaged (its record could not be read: {}); it was removed", id,
                claimed->item.error().full_text());
  }
  if (auto removed = ops.remove(paths.copy); !removed) return fail(removed.error());
  if (auto removed = ops.remove(paths.record); !removed) return fail(removed.error());
  return std::move(*claimed->item);
}

Result<std::filesystem::path> restore_vault_item(const std::filesystem::path& vault,
                                                 std::string_view id,
                                                 const std::optional<std::filesystem::path>& target,
                                                 const VaultFileOps& ops) {
  // Held to the end, so that no other restore or deletion acts on the item meanwhile.
  auto claimed = claim_vault_item(vault, id);
  if (!claimed) return fail(claimed.error());
  const Item* item = &claimed->item;
  const VaultItemPaths* paths = &claimed->paths;
  if (auto checked = check_record(id, *item, !target); !checked) return fail(checked.error());
  const std::filesystem::path destination = target.value_or(item->original_path);
  // Every folder on the way to the target is reached without following a link and only through
  // folders the user can trust, and the file is written into the last one held open.
  const std::filesystem::path folder = destination.parent_path();
  const std::string name = destination.filename().native();
  if (auto existing = hold_target_folder(ops, folder, /*create_missing=*/false)) {
    if (ops.status_below(*existing, name, nullptr)) return fail(already_exists(destination));
  } else if (existing.error().os_code() != ENOENT) {
    return fail(existing.error());
  }

  auto copy = ops.read(paths->copy);
  if (!copy) return fail(copy.error().wrap("reading {}", display(paths->copy)));
  scramble_vault_bytes(id, copy->bytes);
  if (sha256_hex(copy->bytes) != item->sha256) {
    return fail("vault item {} is damaged (SHA-256 mismatch); not restored", id);
  }
  auto parent = hold_target_folder(ops, folder, /*create_missing=*/true);
  if (!parent) return fail(parent.error());
  // Marks the restore, with where it writes, until the item is gone (vault_tidy.h).
  const std::filesystem::path marker_path = vault_marker_path(*paths, VaultMarker::kRestoring);
  auto marker = FileLock::create_new(marker_path, destination.native());
  if (!marker) return fail(marker.error());
  if (!*marker) return fail("vault item {} is being restored already", id);
  if (auto written =
          write_new_file(ops, *parent, name, destination, copy->bytes, restored_mode(*item), id);
      !written) {
    ignore_error(remove_file(marker_path), "the failed write is the one to tell");
    return fail(written.error());
  }
  // The file is back. A removal that fails leaves the marker, so that the next vault operation
  // finishes the restore instead of keeping the file twice.
  if (auto removed = ops.remove(paths->copy); !removed) return fail(removed.error());
  if (auto removed = ops.remove(paths->record); !removed) return fail(removed.error());
  ignore_error(remove_file(marker_path), "the next vault operation finds the restore finished");
  return destination;
}

}  // namespace brackwen
