#include "quarantine/vault_claim.h"

#include "platform/files.h"

namespace brackwen {

Result<ClaimedRecord> claim_vault_record(const std::filesystem::path& vault, std::string_view id) {
  auto paths = vault_item_paths(vault, id);
  if (!paths) return fail(paths.error());
  auto claim = FileLock::acquire(paths->record);
  if (!claim) return fail(claim.error().wrap("no quarantined item {}", id));
  if (!*claim) {
    return fail("vault item {} is no longer in the vault; it was restored or deleted meanwhile",
                id);
  }
  auto text = read_data_file(paths->record);
  if (!text && !is_over_data_file_limit(text.error())) {
    return fail(text.error().wrap("no quarantined item {}", id));
  }
  Result<Item> item = text ? parse_item_json(*text) : Result<Item>(fail(std::move(text.error())));
  return ClaimedRecord{
      .item = std::move(item), .paths = std::move(*paths), .claim = std::move(**claim)};
}

Result<ClaimedItem> claim_vault_item(const std::filesystem::path& vault, std::string_view id) {
  auto claimed = claim_vault_record(vault, id);
  if (!claimed) return fail(claimed.error());
  if (!claimed->item) return fail(claimed->item.error());
  return ClaimedItem{.item = std::move(*claimed->item),
                     .paths = std::move(claimed->paths),
                     .claim = std::move(claimed->claim)};
}

}  // namespace brackwen
