#include "quarantine/vault_claim.h"

namespace brackwen {

Result<ClaimedItem> claim_vault_item(const std::filesystem::path& vault, std::string_view id) {
  auto paths = vault_item_paths(vault, id);
  if (!paths) return fail(paths.error());
  auto claim = FileLock::acquire(paths->record);
  if (!claim) return fail(claim.error().wrap("no quarantined item {}", id));
  if (!*claim) {
    return fail("vault item {} is no longer in the vault; it was restored or deleted meanwhile",
                id);
  }
  auto item = read_vault_item(vault, id);
  if (!item) return fail(item.error());
  return ClaimedItem{
      .item = std::move(*item), .paths = std::move(*paths), .claim = std::move(**claim)};
}

}  // namespace brackwen
