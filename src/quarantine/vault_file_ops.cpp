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

class SystemVaultFileOps final : public VaultFileOps {
 public:
  Result<FileStamp> stamp(const std::filesystem::path& path) const override {
    return link_stamp(path);
  }

  Result<StampedContents> read(const std::filesystem::path& path) const override {
    return read_stamped_file(path);
  }

  Result<std::unique_ptr<VaultReadFile>> open(const std::filesystem::path& path) const override {
    return as_vault_file(StampedFile::open(path));
  }

  Result<std::unique_ptr<NewVaultFile>> create(const std::filesystem::path& path,
                                               unsigned mode) const override {
    auto file = ExclusiveFile::create(path, mode);
    if (!file) return fail(file.error());
    return std::make_unique<SystemNewVaultFile>(std::move(*file));
  }

  Result<std::unique_ptr<VaultReadFile>> open_below(
      const std::filesystem::path& root, const std::filesystem::path& path) const override {
    return as_vault_file(StampedFile::open_below(root, path));
  }

  Status remove(const std::filesystem::path& path) const override { return remove_file(path); }

  Status remove_below(const std::filesystem::path& root, const std::filesystem::path& path,
                      const FileStamp& expected) const override {
    return remove_file_below(root, path, expected);
  }

  Status sync_folder(const std::filesystem::path& path) const override { return sync_path(path); }
};

}  // namespace

const VaultFileOps& system_vault_file_ops() {
  static const SystemVaultFileOps ops;
  return ops;
}

}  // namespace brackwen
