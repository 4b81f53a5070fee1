/*
 * Checks the size limit on reading data files and, for the greater part, replacing a file by
 * writing a sibling and renaming it over the target. Two tables drive that part: one lists ways to
 * write the sibling, the other what may already stand at its name. One test runs every pairing and
 * expects success; the other puts a folder at the name and expects failure with the old record
 * intact.
 */
#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "base/limits.h"
#include "platform/file_writer.h"
#include "platform/os_error.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using testing::HasError;
using testing::IsOk;
using testing::TempDir;

TEST(ReadDataFileTest, RefusesAFileOverTheLimitAsTooLarge) {
  TempDir dir;
  const std::string too_large = os_error(EFBIG).full_text();
  // The limit is inclusive: a file of exactly kMaxDataFileBytes is read in full, and one byte more
  // gives EFBIG.
  for (const uint64_t size : {uint64_t{0}, kMaxDataFileBytes, kMaxDataFileBytes + 1}) {
    SCOPED_TRACE(size);
    const fs::path path = dir.write("record.json", std::string(size, ' '));
    auto read = read_data_file(path);
    if (size <= kMaxDataFileBytes) {
      ASSERT_THAT(read, IsOk());
      EXPECT_EQ(read->size(), size);
    } else {
      EXPECT_THAT(read, HasError(too_large));
      EXPECT_TRUE(is_over_data_file_limit(read.error()));
    }
  }
  // Other failures are not taken for a file over the limit.
  auto missing = read_data_file(dir / "missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(is_over_data_file_limit(missing.error()));
}

// What may stand at a sibling's name before a replace-by-rename writes it: none of it may be
// written through, and each leaves the victim file as it was.
struct Planted {
  const char* name;
  std::function<void(const fs::path& sibling, const fs::path& victim)> plant;
};

std::vector<Planted> planted_siblings() {
  return {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"a link to another file",
       [](const fs::path& s, const fs::path& v) { fs::create_symlink(v, s); }},
      {"a dangling link",
       [](const fs::path& s, const fs::path& v) { fs::create_symlink(v.string() + ".gone", s); }},
      {"a second name of another file",
       [](const fs::path& s, const fs::path& v) { fs::create_hard_link(v, s); }},
      {"a file left by an earlier run",
       [](const fs::path& s, const fs::path&) {
         // A failed ASSERT_THAT returns from this lambda only, so the calling test would still go
         // on to run the writer.
         ASSERT_THAT(write_file(s, "left behind by a write that failed"), IsOk());
       }},
  };
}

// Each writer of a sibling, given the target, the sibling and the new contents.
struct SiblingWriter {
  const char* name;
  std::function<Status(const fs::path& target, const fs::path& sibling, const std::string& bytes)>
      write;
};

// The copy writer keeps a reference to dir for its source file, so the returned list must not
// outlive dir.
std::vector<SiblingWriter> sibling_writers(const TempDir& dir) {
  return {
      {"replace_file",
       [](const fs::path& target, const fs::path& sibling, const std::string& bytes) {
         return replace_file(target, sibling, bytes);
       }},
      {"replace_file_with_copy",
       [&dir](const fs::path& target, const fs::path& sibling, const std::string& bytes) {
         return replace_file_with_copy(target, sibling, dir.write("source", bytes));
       }},
      {"FileWriter",
       [](const fs::path& target, const fs::path& sibling, const std::string& bytes) -> Status {
         auto file = FileWriter::create(sibling);
         if (!file) return fail(file.error());
         if (auto s = file->write(std::as_bytes(std::span(bytes))); !s) return s;
         // Closing comes before the rename so that an error reported only at close returns while
         // the target still holds its old contents.
         if (auto s = file->close(); !s) return s;
         std::error_code error;
         fs::rename(sibling, target, error);
         if (error) return fail(Error(error.message()));
         return {};
       }},
  };
}

TEST(SiblingWriteTest, TheSiblingIsAlwaysANewFile) {
  TempDir dir;
  // Larger than one copy step of the buffered path, so that a copy is seen to go on to the end.
  const std::string contents = std::string(3 << 20, 'n') + "end";
  for (const SiblingWriter& writer : sibling_writers(dir)) {
    for (const Planted& planted : planted_siblings()) {
      SCOPED_TRACE(std::string(writer.name) + " over " + planted.name);
      const fs::path victim = dir.write("victim", "the user's own bytes");
      const fs::path target = dir.write("record.json", "old record");
      const fs::path sibling = dir / "record.json.tmp";
      planted.plant(sibling, victim);
      ASSERT_THAT(writer.write(target, sibling, contents), IsOk());
      // The contents are 3145728 bytes of 'n' plus "end", 3145731 in all, so a copy that stops
      // early or loses its tail differs here.
      EXPECT_EQ(read_file(target), contents);
      EXPECT_EQ(read_file(victim), "the user's own bytes");
      // symlink_status looks at the name itself; a check that follows links would report a
      // leftover dangling link as not found.
      EXPECT_EQ(fs::symlink_status(sibling).type(), fs::file_type::not_found);
      // The next round then creates its victim anew instead of rewriting a file that another name
      // might still share.
      fs::remove(victim);
    }
  }
}

TEST(SiblingWriteTest, AFolderAtTheSiblingFailsAndLeavesTheTarget) {
  TempDir dir;
  for (const SiblingWriter& writer : sibling_writers(dir)) {
    SCOPED_TRACE(writer.name);
    const fs::path target = dir.write("record.json", "old record");
    const fs::path sibling = dir / "record.json.tmp";
    // The inner folder keeps the sibling from being empty, so neither unlink nor a plain rmdir can
    // clear the name for a new file.
    fs::create_directories(sibling / "inside");
    EXPECT_FALSE(writer.write(target, sibling, "new record").has_value());
    EXPECT_EQ(read_file(target), "old record");
    EXPECT_TRUE(fs::is_directory(sibling / "inside"));
    fs::remove_all(sibling);
  }
}

}  // namespace
}  // namespace brackwen
