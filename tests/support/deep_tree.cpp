#include "support/deep_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brackwen::testing {

DeepTree::DeepTree(std::filesystem::path base, std::size_t levels)
    : base_(std::move(base)), levels_(levels) {
  make();
}

void DeepTree::make() {
  int at = ::open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0) << std::strerror(errno);
  for (std::size_t level = 0; level < levels_; ++level) {
    ASSERT_EQ(::mkdirat(at, "d", 0700), 0) << "level " << level << ": " << std::strerror(errno);
    const int below = ::openat(at, "d", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = below;
    ASSERT_GE(at, 0) << std::strerror(errno);
  }
  ::close(at);
}

int DeepTree::open_bottom() const {
  int at = ::open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t level = 0; at >= 0 && level < levels_; ++level) {
    const int below = ::openat(at, "d", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int code = errno;
    ::close(at);
    at = below;
    errno = code;
  }
  return at;
}

std::filesystem::path DeepTree::add_file(const std::string& name, std::string_view contents) {
  const int bottom = open_bottom();
  EXPECT_GE(bottom, 0) << std::strerror(errno);
  if (bottom < 0) return {};
  const int file = ::openat(bottom, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ::close(bottom);
  EXPECT_GE(file, 0) << std::strerror(errno);
  if (file < 0) return {};
  files_.push_back(name);
  EXPECT_EQ(::write(file, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  ::close(file);
  std::string path = base_.native();
  for (std::size_t level = 0; level < levels_; ++level) path += "/d";
  return path + "/" + name;
}

DeepTree::~DeepTree() {
  int at = ::open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::size_t depth = 0;
  while (at >= 0 && depth < levels_) {
    const int below = ::openat(at, "d", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (below < 0) break;
    ::close(at);
    at = below;
    ++depth;
  }
  if (at < 0) return;
  for (const std::string& name : files_) (void)::unlinkat(at, name.c_str(), 0);
  // Up again, removing each folder from the one above it.
  while (depth > 0) {
    const int above = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = above;
    if (at < 0) return;
    EXPECT_EQ(::unlinkat(at, "d", AT_REMOVEDIR), 0) << std::strerror(errno);
    --depth;
  }
  ::close(at);
}

}  // namespace brackwen::testing
