#include "quarantine/vault_file_ops.h"

#include "platform/files.h"

namespace brackwen {
namespace {

class SystemNewVaultFile final : public NewVaultFile {
 public:
  explicit SystemNewVaultFile(ExclusiveFile file) : file_(std::move(file)) {}

  Status write(std::string_view bytes) override { return file_.write(bytes); }

  Status sync_and_close() override {
    if (auto synced = file_.sync(); !synced) return synced;
    return file_.close();
  }

 private:
  ExclusiveFile file_;
};

class SystemVaultReadFile final : public VaultReadFile {
 public:
  explicit SystemVaultReadFile(StampedFile file) : file_(std::move(file)) {}

  const FileStamp& stamp() const override { return file_.stamp(); }

  Result<std::size_t> read_at(uint64_t offset, std::span<char> into) override {
    return file_.read_at(offset, into);
  }

 private:
  StampedFile file_;
};

Result<std::unique_ptr<VaultReadFile>> as_vault_file(Result<StampedFile> file) {
  if (!file) return fail(std::move(file.error()));
  return std::make_unique<SystemVaultReadFile>(std::move(*file));
}

Result<std::unique_ptr<NewVaultFile>> as_new_vault_file(Result<ExclusiveFile> file) {
  if (!file) return fail(std::move(file.error()));
  return std::make_unique<SystemNewVaultFile>(std::move(*file));
}

class SystemVaultFileOps final : public VaultFileOps {
 public:
  Result<FileStamp> stamp_below(const HeldFolder& folder, const std::filesystem::path& relative,
                                std::filesystem::path* link) const override {
    return folder.stamp(relative, link);
  }

  Result<StampedContents> read(const std::filesystem::path& path) const override {
    return read_stamped_file(path);
  }

  Result<std::unique_ptr<VaultReadFile>> open(const std::filesystem::path& path) const override {
    return as_vault_file(StampedFile::open(path));
  }

  Result<std::unique_ptr<NewVaultFile>> create(const std::filesystem::path& path,
                                               unsigned mode) const override {
    return as_new_vault_file(ExclusiveFile::create(path, mode));
  }

  Result<std::unique_ptr<VaultReadFile>> open_below(const HeldFolder& folder,
                                                    const std::filesystem::path& relative,
                                                    std::filesystem::path* link) const override {
    return as_vault_file(folder.open_file(relative, link));
  }

  Status remove(const std::filesystem::path& path) const override { return remove_file(path); }

  Status remove_below(const HeldFolder& folder, const std::filesystem::path& relative,
                      const FileIdentity& expected) const override {
    return folder.remove_file(relative, expected);
  }

  Result<HeldFolder> hold_folder(const std::filesystem::path& path, bool create_missing,
                                 std::filesystem::path* link) const override {
    return HeldFolder::open_without_links(path, create_missing, link);
  }

  Result<std::unique_ptr<NewVaultFile>> create_in(const HeldFolder& folder, const std::string& name,
                                                  unsigned mode) const override {
    return as_new_vault_file(folder.create_file(name, mode));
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
