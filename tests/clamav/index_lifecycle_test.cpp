/*
 * Tests open_or_build_index from start to start: it fingerprints the signature folder, derives the
 * index name from that, and then uses, builds or replaces the file, reporting which in the
 * database's `index` field. The tests change the signature folder or the index folder between
 * starts and compare the report, the names left on disk and the lookups. Lookups are checked
 * against a database loaded directly from the same folder, so a stale index would be noticed. The
 * final pair of tests runs several processes building the same index at once.
 */
#include "clamav/index_lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "clamav/fingerprint.h"
#include "clamav/index_file.h"
#include "clamav/index_test_support.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::StartsWith;
using testing::TempDir;
using ::testing::UnorderedElementsAre;

// Sorted because directory_iterator gives no particular order, while some callers compare with
// ElementsAre, which does depend on it.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class IndexLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::write_fixture_folder(db_dir_); }

  // Stands for one program start. State passes from one call to the next only through the two
  // folders, so calling it twice shows what a second run would do.
  Result<SignatureDb> start(bool pua = false) {
    return open_or_build_index(db_dir_.path(), pua, index_dir_);
  }
  // Reads the folder anew on each call, so it must be called after a change to the folder and
  // before the next one.
  std::vector<std::string> expected_lookups(bool pua = false) {
    auto db = load_database_dir(db_dir_.path(), pua);
    EXPECT_THAT(db, IsOk());
    return testing::fixture_lookups(*db);
  }

  TempDir db_dir_;
  TempDir root_;
  // Neither `db` nor `index` exists at first, so the first start must create both levels.
  std::filesystem::path index_dir_ = root_ / "db" / "index";
};

TEST_F(IndexLifecycleTest, FirstStartBuildsAndTheNextUses) {
  auto first = start();
  ASSERT_THAT(first, IsOk());
  const auto* built = std::get_if<IndexBuilt>(&*first->index);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->reason, "first run");
  const std::string name = built->path.filename().string();
  EXPECT_EQ(name.size(), 36u);
  EXPECT_THAT(name, StartsWith("clamav-"));
  EXPECT_EQ(built->path.parent_path(), index_dir_);
  // The names are sorted and the cache name extends the index name, so the index comes first.
  // Nothing else, such as a temporary file, may remain.
  EXPECT_THAT(names_in(index_dir_), ElementsAre(name, name + ".matcher"));
  // Even the start that builds the index ends up with the mapped file and not with the tables it
  // had loaded for writing.
  EXPECT_TRUE(first->bad.is_mapped());
  EXPECT_EQ(testing::fixture_lookups(*first), expected_lookups());
  EXPECT_EQ(index_use_text(*first->index), "built (first run) " + built->path.string());

  auto second = start();
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(*second->index, IndexUse(IndexUsed{built->path}));
  EXPECT_EQ(testing::fixture_lookups(*second), expected_lookups());
  EXPECT_EQ(index_use_text(*second->index), "used " + built->path.string());
}

TEST_F(IndexLifecycleTest, AnyChangeOfTheInputsGivesANewIndex) {
  // The order matters, since the changes pile up in one folder: `resized` and `removed` need the
  // file that `added` writes. The longer signature name is what gives the resized file another
  // size.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"touched",
       [&] {
         const auto path = db_dir_ / "local.hdb";
         std::filesystem::last_write_time(
             path, std::filesystem::last_write_time(path) + std::chrono::seconds(1));
       }},
      {"added", [&] { db_dir_.write("extra.hsb", std::string(64, 'a') + ":*:Extra\n"); }},
      {"resized", [&] { db_dir_.write("extra.hsb", std::string(64, 'b') + ":*:Extra.Longer\n"); }},
      {"removed", [&] { std::filesystem::remove(db_dir_ / "extra.hsb"); }},
      {"container replaced", [&] { db_dir_.write("main.cvd", testing::cvd("8", {})); }},
  };
  auto first = start();
  ASSERT_THAT(first, IsOk());
  std::filesystem::path previous = std::get<IndexBuilt>(*first->index).path;
  for (const auto& [what, change] : changes) {
    change();
    auto db = start();
    ASSERT_THAT(db, IsOk()) << what;
    const auto* built = std::get_if<IndexBuilt>(&*db->index);
    ASSERT_NE(built, nullptr) << what;
    // The reason differs from "first run" because an index of this folder under another name is
    // already there.
    EXPECT_EQ(built->reason, "the databases or the reader changed") << what;
    EXPECT_NE(built->path, previous) << what;
    const std::string name = built->path.filename().string();
    // The old index and its matcher cache are gone (an empty body set has no matcher).
    EXPECT_THAT(names_in(index_dir_), ::testing::Each(StartsWith(name))) << what;
    EXPECT_THAT(names_in(index_dir_), ::testing::Contains(name)) << what;
    EXPECT_EQ(testing::fixture_lookups(*db), expected_lookups()) << what;
    previous = built->path;
  }
  // No file changes here. The pua flag alone is part of the fingerprint and so gives another name.
  auto pua = start(/*pua=*/true);
  ASSERT_THAT(pua, IsOk());
  EXPECT_NE(std::get<IndexBuilt>(*pua->index).path, previous);
}

TEST_F(IndexLifecycleTest, OnlySignatureFilesEnterTheFingerprint) {
  auto before = fingerprint_database_dir(db_dir_.path(), false);
  ASSERT_THAT(before, IsOk());
  // None of these may count: a file with another extension, a folder named like a signature file
  // together with its content, a link to nothing, and a pipe. Opening a pipe for reading would
  // block until a writer came, so a reader that tried it would hang the test.
  db_dir_.write("readme.txt", "x");
  db_dir_.write("sub.hdb/inside.hdb", "x");
  std::filesystem::create_symlink(db_dir_ / "gone.hdb", db_dir_ / "dangling.hdb");
  ASSERT_EQ(::mkfifo((db_dir_ / "pipe.ndb").c_str(), 0644), 0);
  auto after = fingerprint_database_dir(db_dir_.path(), false);
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(index_file_name(*after), index_file_name(*before));
  // A link that leads to a regular file does count, as an entry of its own.
  std::filesystem::create_symlink(db_dir_ / "local.hdb", db_dir_ / "link.hdb");
  auto with_link = fingerprint_database_dir(db_dir_.path(), false);
  ASSERT_THAT(with_link, IsOk());
  EXPECT_EQ(with_link->files.size(), before->files.size() + 1);
  ASSERT_EQ(before->files.size(), 3u);
  EXPECT_EQ(before->files[0].name, "local.hdb");
  EXPECT_EQ(before->files[2].name, "main.cvd");
  // The version comes from the container's header, so the plain signature file checked below has
  // none.
  EXPECT_EQ(before->files[2].version, 7u);
  EXPECT_EQ(before->files[0].version, std::nullopt);
  EXPECT_THAT(fingerprint_database_dir(db_dir_ / "missing", false),
              testing::HasError(HasSubstr("missing: No such file or directory (os error 2)")));
}

TEST_F(IndexLifecycleTest, AShortContainerHasNoVersionAndFailsTheLoad) {
  db_dir_.write("daily.cvd", "ClamAV-VDB:short");
  // The text is 16 bytes, far less than the 512-byte container header. Taking the fingerprint
  // tolerates that and leaves the version empty; the error appears only when the container is
  // loaded.
  auto fingerprint = fingerprint_database_dir(db_dir_.path(), false);
  ASSERT_THAT(fingerprint, IsOk());
  EXPECT_EQ(fingerprint->files[0].name, "daily.cvd");
  EXPECT_EQ(fingerprint->files[0].version, std::nullopt);
  EXPECT_THAT(start(), testing::HasErrorMessage(HasSubstr("daily.cvd: too short")));
}

TEST_F(IndexLifecycleTest, AnUnusableIndexIsReplaced) {
  auto first = start();
  ASSERT_THAT(first, IsOk());
  const auto path = std::get<IndexBuilt>(*first->index).path;
  // Destroys the open database, and its mapping with it, before the file is cut. On Linux,
  // touching mapped pages beyond a file's new end raises SIGBUS. The path was copied out above
  // because it lives inside that database.
  first = std::unexpected(Error("released"));
  const std::string good = testing::read_all(path);
  ASSERT_THAT(write_file(path, good.substr(0, good.size() / 2)), IsOk());
  auto db = start();
  ASSERT_THAT(db, IsOk());
  // The path is unchanged because the inputs are. The reader's own message is appended to the
  // reason, so the user learns which check failed.
  EXPECT_EQ(*db->index,
            IndexUse(IndexBuilt{
                path, "the existing index was unusable: not an index file or cut short"}));
  EXPECT_EQ(testing::read_all(path).size(), good.size());
  EXPECT_EQ(testing::fixture_lookups(*db), expected_lookups());
}

// A build that died mid-write leaves only a temporary file, which no start takes for good
// and the next build of the same folder deletes; other folders' files are never touched.
TEST_F(IndexLifecycleTest, LeftoversOfThisFolderGoOthersStay) {
  auto fingerprint = fingerprint_database_dir(db_dir_.path(), false);
  ASSERT_THAT(fingerprint, IsOk());
  // The full name identifies this exact set of inputs, while the prefix is shared by the indexes
  // of this folder. Cleaning up goes by the prefix, so both the half-written file and the old
  // index are removed.
  const std::string name = index_file_name(*fingerprint);
  const std::string prefix = index_name_prefix(*fingerprint);
  std::filesystem::create_directories(index_dir_);
  const std::string crashed = name + ".tmp-99999";
  std::ofstream(index_dir_ / crashed) << "BWIDX001 half written";
  std::ofstream(index_dir_ / (prefix + "0000000000000000.bwx")) << "old";
  std::ofstream(index_dir_ / "clamav-00000000-1111111111111111.bwx") << "other folder";
  auto db = start();
  ASSERT_THAT(db, IsOk());
  EXPECT_EQ(std::get<IndexBuilt>(*db->index).reason, "the databases or the reader changed");
  EXPECT_THAT(names_in(index_dir_), UnorderedElementsAre("clamav-00000000-1111111111111111.bwx",
                                                         name, name + ".matcher"));
}

TEST_F(IndexLifecycleTest, AnIndexFolderThatCannotBeMadeLeavesTheDatabaseInMemory) {
  std::filesystem::create_directories(root_ / "db");
  // A regular file at this path makes creating the folder fail with EEXIST, which is error 17.
  std::ofstream(root_ / "db" / "index") << "a file where the folder should be";
  auto db = start();
  // Failing to store an index is not an error of the start: the database is still returned,
  // unmapped, with the cause in `index`.
  ASSERT_THAT(db, IsOk());
  EXPECT_EQ(*db->index, IndexUse(IndexNotUsed{"File exists (os error 17)"}));
  EXPECT_EQ(index_use_text(*db->index),
            "not used (File exists (os error 17)); signatures held in memory");
  EXPECT_FALSE(db->bad.is_mapped());
  EXPECT_EQ(testing::fixture_lookups(*db), expected_lookups());
}

// The child side of the concurrent-build test: runs only when the parent starts it.
TEST(IndexLifecycleChild, BuildOnce) {
  const char* db_dir = std::getenv("BRACKWEN_TEST_DB_DIR");
  const char* index_dir = std::getenv("BRACKWEN_TEST_INDEX_DIR");
  // The variables are set only in forked children, so in an ordinary run of the whole binary this
  // test skips itself.
  if (db_dir == nullptr || index_dir == nullptr) GTEST_SKIP() << "started by the parent test only";
  auto db = open_or_build_index(db_dir, false, index_dir);
  ASSERT_THAT(db, IsOk());
  // Either is right, depending on whether another process had finished the index when this one
  // looked.
  ASSERT_TRUE(std::holds_alternative<IndexBuilt>(*db->index) ||
              std::holds_alternative<IndexUsed>(*db->index));
  auto expected = load_database_dir(db_dir, false);
  ASSERT_THAT(expected, IsOk());
  // 3000 must match the number the parent passes to write_fixture_folder.
  ASSERT_EQ(testing::fixture_lookups(*db, 3000), testing::fixture_lookups(*expected, 3000));
}

// Processes building the same index at once leave one good index, and each loads correctly.
TEST_F(IndexLifecycleTest, ConcurrentBuildsLeaveOneGoodIndex) {
  testing::write_fixture_folder(db_dir_, 3000);
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child replaces itself with a fresh run of this same binary. The filter limits it to
    // BuildOnce, so it cannot reach this test and fork again. If execl returns, it has failed, and
    // _exit ends the child without running the parent's cleanup; status 127 then fails the check
    // below.
    if (pid == 0) {
      ::setenv("BRACKWEN_TEST_DB_DIR", db_dir_.path().c_str(), 1);
      ::setenv("BRACKWEN_TEST_INDEX_DIR", index_dir_.c_str(), 1);
      ::execl("/proc/self/exe", "child", "--gtest_filter=IndexLifecycleChild.BuildOnce",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so WIFEXITED has to be tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid;
  }
  auto fingerprint = fingerprint_database_dir(db_dir_.path(), false);
  ASSERT_THAT(fingerprint, IsOk());
  const std::string name = index_file_name(*fingerprint);
  // Besides the index and its matcher cache nothing may be left, so the temporary files of all
  // four builders must be gone.
  EXPECT_THAT(names_in(index_dir_), ElementsAre(name, name + ".matcher"));
  auto db = start();
  ASSERT_THAT(db, IsOk());
  // The surviving index opens without another build, which shows that it is complete and matches
  // the folder.
  EXPECT_EQ(*db->index, IndexUse(IndexUsed{index_dir_ / name}));
}

}  // namespace
}  // namespace brackwen
