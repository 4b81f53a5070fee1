#include "quarantine/vault_items.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/digest.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "quarantine/vault_claim.h"
#include "quarantine/vault_folder.h"
#include "quarantine/vault_scrambler.h"

namespace brackwen {
namespace {

// A restored file gets the permissions of any new file of the user.
constexpr unsigned kRestoredFileMode = 0666;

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

// Creates `name` in `folder` (the target `target`) exclusively and fills it; on any failure
// removes what it created.
Status write_new_file(const VaultFileOps& ops, const HeldFolder& folder, const std::string& name,
                      const std::filesystem::path& target, std::string_view bytes) {
  auto file = ops.create_in(folder, name, kRestoredFileMode);
  if (!file) {
    if (file.error().os_code() == EEXIST) return fail(already_exists(target));
    return fail(file.error());
  }
  Status written = (*file)->write(bytes);
  if (written) written = (*file)->sync_and_close();
  if (written) written = ops.sync_held_folder(folder);
  if (!written) {
    file->reset();
    if (auto made = ops.stamp_below(folder, name, nullptr)) {
      (void)ops.remove_below(folder, name, made->identity());
    }
  }
  return written;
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
  auto claimed = claim_vault_item(vault, id);
  if (!claimed) return fail(claimed.error());
  const VaultItemPaths& paths = claimed->paths;
  if (auto removed = ops.remove(paths.copy); !removed) return fail(removed.error());
  if (auto removed = ops.remove(paths.record); !removed) return fail(removed.error());
  return std::move(claimed->item);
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
  // Every folder on the way to the target is reached without following a link, and the file is
  // written into the last one held open.
  const std::filesystem::path folder = destination.parent_path();
  const std::string name = destination.filename().native();
  std::filesystem::path link;
  if (auto existing = ops.hold_folder(folder, /*create_missing=*/false, &link)) {
    if (ops.stamp_below(*existing, name, nullptr)) return fail(already_exists(destination));
  } else if (!link.empty()) {
    return fail(link_on_the_way(link));
  }

  auto copy = ops.read(paths->copy);
  if (!copy) return fail(copy.error().wrap("reading {}", display(paths->copy)));
  scramble_vault_bytes(id, copy->bytes);
  if (sha256_hex(copy->bytes) != item->sha256) {
    return fail("vault item {} is damaged (SHA-256 mismatch); not restored", id);
  }
  auto parent = ops.hold_folder(folder, /*create_missing=*/true, &link);
  if (!parent) return fail(link.empty() ? std::move(parent.error()) : link_on_the_way(link));
  if (auto written = write_new_file(ops, *parent, name, destination, copy->bytes); !written) {
    return fail(written.error());
  }
  if (auto removed = ops.remove(paths->copy); !removed) return fail(removed.error());
  if (auto removed = ops.remove(paths->record); !removed) return fail(removed.error());
  return destination;
}

}  // namespace brackwen
