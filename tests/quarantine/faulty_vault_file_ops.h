// Vault file operations that fail chosen steps, for the failure tests of moves and restores.
//
// Everything not named by a fault goes to the real file system. A fault names an operation and a
// path suffix (for a path beneath a held folder, the folder's path joined with it); a failing
// write first writes half of its bytes, as a full disk would leave them.
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "quarantine/vault_file_ops.h"

namespace brackwen::testing {

// The folder at `path` held open, for a move's scanned root.
inline std::shared_ptr<const HeldFolder> held_folder(const std::filesystem::path& path) {
  return std::make_shared<const HeldFolder>(*HeldFolder::open(path));
}

enum class FileOp { kStamp, kRead, kCorruptRead, kCreate, kWrite, kSync, kRemove, kSyncFolder };

struct FileFault {
  FileOp op;
  std::string path_suffix;
  int error_code = EIO;
};

class FaultyVaultFileOps final : public VaultFileOps {
 public:
  explicit FaultyVaultFileOps(std::vector<FileFault> faults) : faults_(std::move(faults)) {}

  Result<FileStatus> status_below(const HeldFolder& folder, const std::filesystem::path& relative,
                                  std::filesystem::path* link) const override {
    if (auto fault = find(FileOp::kStamp, folder.path() / relative)) {
      return fail(os_error(fault->error_code));
    }
    return real().status_below(folder, relative, link);
  }

  Result<FileContents> read(const std::filesystem::path& path) const override {
    return corrupted(path, [&] { return real().read(path); });
  }

  Result<std::unique_ptr<VaultReadFile>> open(const std::filesystem::path& path) const override {
    return opened(path, real().open(path));
  }

  Result<std::unique_ptr<VaultReadFile>> open_below(const HeldFolder& folder,
                                                    const std::filesystem::path& relative,
                                                    std::filesystem::path* link) const override {
    return opened(folder.path() / relative, real().open_below(folder, relative, link));
  }

  Result<std::unique_ptr<NewVaultFile>> create(const std::filesystem::path& path, unsigned mode,
                                               const std::string& temporary) const override {
    if (auto fault = find(FileOp::kCreate, path)) return fail(os_error(fault->error_code));
    return faulty(path, real().create(path, mode, temporary));
  }

  Result<std::unique_ptr<NewVaultFile>> create_in(const HeldFolder& folder, const std::string& name,
                                                  unsigned mode,
                                                  const std::string& temporary) const override {
    const std::filesystem::path path = folder.path() / name;
    if (auto fault = find(FileOp::kCreate, path)) return fail(os_error(fault->error_code));
    return faulty(path, real().create_in(folder, name, mode, temporary));
  }

  Result<HeldFolder> hold_folder(const std::filesystem::path& path, bool create_missing,
                                 std::filesystem::path* link,
                                 UntrustedFolder* untrusted) const override {
    return real().hold_folder(path, create_missing, link, untrusted);
  }

  Status remove(const std::filesystem::path& path) const override {
    if (auto fault = find(FileOp::kRemove, path)) return fail(os_error(fault->error_code));
    return real().remove(path);
  }

  Status remove_below(const HeldFolder& folder, const std::filesystem::path& relative,
                      const FileIdentity& expected) const override {
    if (auto fault = find(FileOp::kRemove, folder.path() / relative)) {
      return fail(os_error(fault->error_code));
    }
    return real().remove_below(folder, relative, expected);
  }

  Status sync_folder(const std::filesystem::path& path) const override {
    if (auto fault = find(FileOp::kSyncFolder, path)) return fail(os_error(fault->error_code));
    return real().sync_folder(path);
  }

  Status sync_held_folder(const HeldFolder& folder) const override {
    if (auto fault = find(FileOp::kSyncFolder, folder.path())) {
      return fail(os_error(fault->error_code));
    }
    return real().sync_held_folder(folder);
  }

 private:
  // A new file whose writes and flush fail as the faults for `path` say.
  Result<std::unique_ptr<NewVaultFile>> faulty(const std::filesystem::path& path,
                                               Result<std::unique_ptr<NewVaultFile>> file) const {
    if (!file) return file;
    return std::make_unique<FaultyFile>(std::move(*file), find(FileOp::kWrite, path),
                                        find(FileOp::kSync, path));
  }

  // A read of `path` by `read`, failed or corrupted as the faults say.
  template <typename Read>
  Result<FileContents> corrupted(const std::filesystem::path& path, Read&& read) const {
    if (auto fault = find(FileOp::kRead, path)) return fail(os_error(fault->error_code));
    auto contents = read();
    if (contents && find(FileOp::kCorruptRead, path)) {
      if (contents->bytes.empty()) contents->bytes.push_back('\0');
      contents->bytes[contents->bytes.size() / 2] ^= 0x01;
    }
    return contents;
  }

  // A file opened for reading in pieces, failed or corrupted as the faults say; `file` is the
  // real file system's answer.
  Result<std::unique_ptr<VaultReadFile>> opened(const std::filesystem::path& path,
                                                Result<std::unique_ptr<VaultReadFile>> file) const {
    if (auto fault = find(FileOp::kRead, path)) return fail(os_error(fault->error_code));
    if (!file || !find(FileOp::kCorruptRead, path)) return file;
    return std::make_unique<CorruptedReadFile>(std::move(*file));
  }

  // Flips one bit of the first piece read, or reads one byte from an empty file.
  class CorruptedReadFile final : public VaultReadFile {
   public:
    explicit CorruptedReadFile(std::unique_ptr<VaultReadFile> file) : file_(std::move(file)) {}

    const FileStatus& status() const override { return file_->status(); }

    Result<std::size_t> read_at(uint64_t offset, std::span<char> into) override {
      auto got = file_->read_at(offset, into);
      if (!got || offset != 0 || into.empty()) return got;
      if (*got == 0) {
        into[0] = '\0';
        return 1;
      }
      into[*got / 2] ^= 0x01;
      return got;
    }

   private:
    std::unique_ptr<VaultReadFile> file_;
  };

  class FaultyFile final : public NewVaultFile {
   public:
    FaultyFile(std::unique_ptr<NewVaultFile> file, const FileFault* write_fault,
               const FileFault* sync_fault)
        : file_(std::move(file)), write_fault_(write_fault), sync_fault_(sync_fault) {}

    Status write(std::string_view bytes) override {
      if (write_fault_ == nullptr) return file_->write(bytes);
      ignore_error(file_->write(bytes.substr(0, bytes.size() / 2)),
                   "the fault is the half write; its outcome is not asked");
      return fail(os_error(write_fault_->error_code));
    }

    Status link_into_place() override {
      if (sync_fault_ != nullptr) return fail(os_error(sync_fault_->error_code));
      return file_->link_into_place();
    }

   private:
    std::unique_ptr<NewVaultFile> file_;
    const FileFault* write_fault_;
    const FileFault* sync_fault_;
  };

  static const VaultFileOps& real() { return system_vault_file_ops(); }

  const FileFault* find(FileOp op, const std::filesystem::path& path) const {
    for (const FileFault& fault : faults_) {
      if (fault.op == op && path.native().ends_with(fault.path_suffix)) return &fault;
    }
    return nullptr;
  }

  std::vector<FileFault> faults_;
};

}  // namespace brackwen::testing
