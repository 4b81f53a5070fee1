// RecentRestores: files that a vault restore has just written back, so that the watch does not
// move them straight into the vault again.
//
// A restore notes the path it writes and the SHA-256 of the bytes; the watch, before it moves a
// file with a detection, asks once whether that path holds those bytes, and the answer consumes
// the note. So the file the user took out stays out, while any later change of it (other bytes)
// or a second copy elsewhere is handled as usual. Paths are compared in their canonical form as
// far as it exists. Only the newest kMaxNotes notes are kept. Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace brackwen {

class RecentRestores {
 public:
  static constexpr size_t kMaxNotes = 64;

  // Notes that a restore writes (or is about to write) `sha256` to `path`.
  void note(const std::filesystem::path& path, std::string_view sha256);

  // Withdraws a note of a restore that failed.
  void forget(const std::filesystem::path& path, std::string_view sha256);

  // True, once, when a note names `path` with `sha256`; the note is consumed.
  bool take(const std::filesystem::path& path, std::string_view sha256);

 private:
  struct Restored {
    std::filesystem::path path;
    std::string sha256;
  };

  bool remove(const std::filesystem::path& path, std::string_view sha256);

  std::mutex mutex_;
  std::deque<Restored> notes_;  // guarded by mutex_; oldest first
};

}  // namespace brackwen
