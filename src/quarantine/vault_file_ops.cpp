#include "quarantine/vault_file_ops.h"

#include "platform/file_reader.h"
#include "platform/files.h"
#include "platform/folder_entries.h"
#include "platform/pending_file.h"

namespace brackwen {
namespace {

class SystemNewVaultFile final : public NewVaultFile {
 public:
  explicit SystemNewVaultFile(PendingFile file) : file_(std::move(file)) {}

  Status write(std::string_view bytes) override { return file_.write(bytes); }

  Status link_into_place() override { return file_.link_into_place(); }

 private:
  PendingFile file_;
};

class SystemVaultReadFile final : public VaultReadFile {
 public:
  explicit SystemVaultReadFile(FileReader file) : file_(std::move(file)) {}

  const FileStatus& status() const override { return file_.status(); }

  Result<std::size_t> read_at(uint64_t offset, std::span<char> into) override {
    return file_.read_full_at(offset, std::as_writable_bytes(into));
  }

 private:
  FileReader file_;
};

Result<std::unique_ptr<VaultReadFile>> as_vault_file(Result<FileReader> file) {
  if (!file) return fail(std::move(file.error()));
  return std::make_unique<SystemVaultReadFile>(std::move(*file));
}

Result<std::unique_ptr<NewVaultFile>> as_new_vault_file(Result<PendingFile> file) {
  if (!file) return fail(std::move(file.error()));
  return std::make_unique<SystemNewVaultFile>(std::move(*file));
}

class SystemVaultFileOps final : public VaultFileOps {
 public:
  Result<FileStatus> status_below(const HeldFolder& folder, const std::filesystem::path& relative,
                                  std::filesystem::path* link) const override {
    return folder.status(relative, link);
  }

  Result<FileContents> read(const std::filesystem::path& path) const override {
    auto file = open_file(path, OpenPolicy::kNoLinkAtLastStep);
    if (!file) return fail(std::move(file.error()));
    auto bytes = file->read_to_end();
    if (!bytes) return fail(std::move(bytes.error()));
    return FileContents{.bytes = std::move(*bytes), .status = file->status()};
  }

  Result<std::unique_ptr<VaultReadFile>> open(const std::filesystem::path& path) const override {
    return as_vault_file(open_file(path, OpenPolicy::kNoLinkAtLastStep));
  }

  Result<std::unique_ptr<NewVaultFile>> create(const std::filesystem::path& path, unsigned mode,
                                               const std::string& temporary) const override {
    return as_new_vault_file(PendingFile::create(path, mode, temporary));
  }

  Result<std::unique_ptr<VaultReadFile>> open_below(const HeldFolder& folder,
                                                    const std::filesystem::path& relative,
                                                    std::filesystem::path* link) const override {
    return as_vault_file(
        open_file(relative, OpenPolicy::kBeneathHeldFolder, {.beneath = &folder, .link = link}));
  }

  Status remove(const std::filesystem::path& path) const override { return remove_file(path); }

  Status remove_below(const HeldFolder& folder, const std::filesystem::path& relative,
                      const FileIdentity& expected) const override {
    return folder.remove_file(relative, expected);
  }

  Result<HeldFolder> hold_folder(const std::filesystem::path& path, bool create_missing,
                                 std::filesystem::path* link,
                                 UntrustedFolder* untrusted) const override {
    return HeldFolder::open_trusted(path, create_missing, link, untrusted);
  }

  Result<std::unique_ptr<NewVaultFile>> create_in(const HeldFolder& folder, const std::string& name,
                                                  unsigned mode,
                                                  const std::string& temporary) const override {
    return as_new_vault_file(PendingFile::create_in(folder, name, mode, temporary));
  }

  Status sync_folder(const std::filesystem::path& path) const override { return sync_path(path); }

  Status sync_held_folder(const HeldFolder& folder) const override { return folder.sync(); }
};

}  // namespace

const VaultFileOps& system_vault_file_ops() {
  static const SystemVaultFileOps ops;
  return ops;
}

}  // namespace brackwen
