#include "platform/mapped_file.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/files.h"
#include "support/mapping_resident.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using testing::resident_kib_of_mapping;
using testing::TempDir;

// Pages read and then released around a range leave the process, neighbours included, and the
// bytes read afterwards are still the file's; ranges at or past the end are taken quietly.
TEST(MappedFileTest, ReleaseAroundDropsWhatAReadBroughtInAndKeepsTheBytes) {
  TempDir dir;
  std::string text((5 << 20) + 123, '\0');
  std::mt19937_64 random(3);
  for (char& c : text) c = static_cast<char>(random());
  ASSERT_TRUE(write_file(dir / "data", text).has_value());
  auto file = MappedFile::open(dir / "data");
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

}  // namespace
}  // namespace brackwen
