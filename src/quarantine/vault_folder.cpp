#include "quarantine/vault_folder.h"

#include <algorithm>
#include <cerrno>

#include "base/data_folder.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/folder_entries.h"
#include "quarantine/vault_tidy.h"

namespace brackwen {
namespace {

bool is_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

Result<std::filesystem::path> vault_dir(const std::filesystem::path& data_home) {
  std::filesystem::path vault = DataFolder(data_home).vault();
  // The system's text alone names no folder, and for a file in the folder's place says only
  // that something exists.
  if (auto created = create_private_folder(vault); !created) {
    if (created.error().os_code() == EEXIST) {
      return fail("vault folder {} is not a folder", display(vault));
    }
    return fail("could not create the vault folder {}: {}", display(vault),
                created.error().full_text());
  }
  tidy_vault(vault);
  return vault;
}

bool is_vault_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), is_id_character);
}

Result<VaultItemPaths> vault_item_paths(const std::filesystem::path& vault, std::string_view id) {
  if (!is_vault_id(id)) return fail("not a quarantine id: {}", id);
  const std::string stem(id);
  return VaultItemPaths{.copy = vault / (stem + ".vault"), .record = vault / (stem + ".json")};
}

Result<Item> read_vault_item(const std::filesystem::path& vault, std::string_view id) {
  auto paths = vault_item_paths(vault, id);
  if (!paths) return fail(paths.error());
  auto text = read_data_file(paths->record);
  if (!text) return fail(text.error().wrap("no quarantined item {}", id));
  return parse_item_json(*text);
}

}  // namespace brackwen
