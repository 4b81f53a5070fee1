#include "platform/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "platform/files.h"
#include "support/mapping_resident.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using testing::resident_kib_of_mapping;
using testing::TempDir;

Result<MappedFile> map_path(const std::filesystem::path& path) {
  auto file = open_file(path, OpenPolicy::kFollowLinks);
  if (!file) return fail(std::move(file.error()));
  return MappedFile::map(*file);
}

// Pages read and then released around a range leave the process, neighbours included, and the
// bytes read afterwards are still the file's; ranges at or past the end are taken quietly.
TEST(MappedFileTest, ReleaseAroundDropsWhatAReadBroughtInAndKeepsTheBytes) {
  TempDir dir;
  std::string text((5 << 20) + 123, '\0');
  std::mt19937_64 random(3);
  for (char& c : text) c = static_cast<char>(random());
  ASSERT_TRUE(write_file(dir / "data", text).has_value());
  auto file = map_path(dir / "data");
  ASSERT_TRUE(file.has_value());
  const auto* bytes = reinterpret_cast<const char*>(file->bytes().data());
  auto same_as_file = [&] { return std::string(bytes, file->size()) == text; };

  ASSERT_TRUE(same_as_file());
  EXPECT_GT(resident_kib_of_mapping(bytes), 4u << 10);
  file->release_around(0, file->size());
  EXPECT_EQ(resident_kib_of_mapping(bytes), 0u);

  // One byte read in the middle, then released around its place.
  volatile char one = bytes[(3 << 20) + 10];
  (void)one;
  EXPECT_GT(resident_kib_of_mapping(bytes), 0u);
  file->release_around((3 << 20) + 10, 1);
  EXPECT_EQ(resident_kib_of_mapping(bytes), 0u);

  for (const auto& [offset, length] : {std::pair<std::size_t, std::size_t>{file->size() - 1, 1},
                                       {file->size(), 0},
                                       {file->size() + 1, 5},
                                       {10, file->size()}}) {
    file->release_around(offset, length);
  }
  EXPECT_TRUE(same_as_file());
}

// Another program may cut a mapped file short: reads past its new end then see zeros instead
// of ending the process, and the mapping says it is damaged. Other mappings are not.
TEST(MappedFileTest, AFileCutShortUnderItsMappingReadsAsZerosAndSaysSo) {
  TempDir dir;
  const std::string text(3 * 4096 + 100, 'b');
  ASSERT_TRUE(write_file(dir / "cut", text).has_value());
  ASSERT_TRUE(write_file(dir / "kept", text).has_value());
  auto cut = map_path(dir / "cut");
  auto kept = map_path(dir / "kept");
  ASSERT_TRUE(cut.has_value() && kept.has_value());
  const auto* bytes = reinterpret_cast<const volatile char*>(cut->bytes().data());
  EXPECT_EQ(bytes[5000], 'b');
  EXPECT_FALSE(cut->damaged());

  std::filesystem::resize_file(dir / "cut", 4096);
  EXPECT_EQ(bytes[2 * 4096], '\0');
  EXPECT_TRUE(cut->damaged());
  // The whole mapping reads as zeros from then on, the pages before the new end too.
  EXPECT_EQ(bytes[10], '\0');
  cut->release_around(0, cut->size());
  EXPECT_EQ(bytes[3 * 4096 + 99], '\0');
  EXPECT_TRUE(cut->damaged());

  EXPECT_FALSE(kept->damaged());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept->bytes().data()), kept->size()), text);

  // A moved mapping keeps its state; a new mapping of the shortened file is sound.
  MappedFile moved = std::move(*cut);
  EXPECT_TRUE(moved.damaged());
  auto reopened = map_path(dir / "cut");
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->size(), 4096u);
  EXPECT_FALSE(reopened->damaged());
}

// A bus error that no mapping of ours explains still ends the process, as without the guard:
// a read past the end of a file mapped by other code, and the signal sent by hand.
TEST(MappedFileDeathTest, OtherBusErrorsStillEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Killed by the signal, or ended by a sanitizer's handler that reports it.
  const auto ended = [](int status) {
    return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
  };
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "other", std::string(8192, 'o')).has_value());
  EXPECT_EXIT(
      {
        const int fd = ::open((dir / "other").c_str(), O_RDONLY);
        const auto* bytes =
            static_cast<const volatile char*>(::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0));
        // A file that could not be cut short ends the child normally, which fails the test.
        if (::ftruncate(::open((dir / "other").c_str(), O_WRONLY), 0) != 0) std::_Exit(0);
        std::_Exit(bytes[4096] == 'o' ? 0 : 0);
      },
      ended, "");
  EXPECT_EXIT(
      {
        ::raise(SIGBUS);
        std::_Exit(0);
      },
      ended, "");
}

}  // namespace
}  // namespace brackwen
