/*
 * Checks where the runtime's settings come from and how its program is found. runtime_settings
 * takes an explicit port first, then BRACKWEN_PORT, then 47334. find_runtime_binary tries the
 * BRACKWEN_OLLAMA override, then the folders beside the given engine folders, then PATH, and
 * reports which of these supplied the path. The tests steer both through environment variables and
 * temporary folders.
 */
#include "ai/runtime_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ai/runtime_binary.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using ::brackwen::testing::ScopedEnvironment;
using ::brackwen::testing::TempDir;
using ::testing::Optional;

// One leading plus sign is allowed, and the range is 0 to 65535. Spaces, a minus sign, a lone
// sign, other text, an empty value or 65536 fall back to 47334 without an error.
TEST(RuntimeSettingsTest, PortComesFromBrackwenPortOnlyWhenItIsAPlainNumber) {
  const struct {
    std::optional<std::string> text;
    uint16_t port;
  } cases[] = {{"8080", 8080},    {"+8080", 8080},      {"0", 0},         {"65535", 65535},
               {"65536", 47334},  {"-1", 47334},        {" 8080", 47334}, {"8080 ", 47334},
               {"", 47334},       {"+", 47334},         {"-", 47334},     {"++1", 47334},
               {"eighty", 47334}, {std::nullopt, 47334}};
  for (const auto& c : cases) {
    ScopedEnvironment environment;
    environment.set("BRACKWEN_PORT", c.text);
    EXPECT_EQ(runtime_settings("/data").port, c.port) << c.text.value_or("(unset)");
  }
  ScopedEnvironment environment;
  environment.set("BRACKWEN_PORT", "8080");
  EXPECT_EQ(runtime_settings("/data", 9).port, 9);  // a given port wins
}

TEST(RuntimeSettingsTest, AddressAndFilesFollowFromTheSettings) {
  const RuntimeSettings settings{.home = "/data", .port = 47334};
  EXPECT_EQ(settings.base_url(), "http://127.0.0.1:47334");
  EXPECT_EQ(settings.model_dir(), fs::path("/data/models"));
  EXPECT_EQ(settings.pid_file(), fs::path("/data/ollama.pid"));
  EXPECT_EQ(settings.log_file(), fs::path("/data/ollama.log"));
}

// The execute bit from owner_all is what makes the file count as a program that can be run.
fs::path make_program(const TempDir& dir, const std::string& name) {
  const fs::path path = dir.write(name, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

class RuntimeBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("BRACKWEN_OLLAMA", std::nullopt);
    // PATH is narrowed to one folder inside dir_, so an Ollama installed on the test machine
    // cannot be found by accident.
    environment_.set("PATH", (dir_ / "path").string());
  }
  ScopedEnvironment environment_;
  TempDir dir_;
};

// The override is not checked for existence. A wrong path shows up when the runtime is started,
// not here.
TEST_F(RuntimeBinaryTest, OverrideIsTakenAsItStands) {
  environment_.set("BRACKWEN_OLLAMA", "/no/such/ollama");
  const RuntimeBinary found = find_runtime_binary({});
  EXPECT_THAT(found.path, Optional(fs::path("/no/such/ollama")));
  EXPECT_EQ(found.source, "BRACKWEN_OLLAMA");
}

TEST_F(RuntimeBinaryTest, RuntimeFolderBesideAnEngineFolderComesBeforeItsBinFolder) {
  const fs::path direct = make_program(dir_, "app/runtime/ollama");
  make_program(dir_, "app/runtime/bin/ollama");
  // The engine folder is never created: its path serves to reach the "runtime" folder next to it.
  const fs::path engines[] = {dir_ / "app" / "engine"};
  const RuntimeBinary found = find_runtime_binary(engines);
  EXPECT_THAT(found.path, Optional(direct));
  EXPECT_EQ(found.source, "bundled");
}

TEST_F(RuntimeBinaryTest, FolderNamedLikeTheProgramIsPassedOverForTheSearchPath) {
  // A match by name is not enough, because a folder cannot be run; the search goes on to PATH.
  fs::create_directories(dir_ / "app" / "runtime" / "ollama");
  const fs::path on_path = make_program(dir_, "path/ollama");
  const fs::path engines[] = {dir_ / "app" / "engine"};
  const RuntimeBinary found = find_runtime_binary(engines);
  EXPECT_THAT(found.path, Optional(on_path));
  EXPECT_EQ(found.source, "PATH (development fallback)");
}

TEST_F(RuntimeBinaryTest, NothingAnywhereIsNotFound) {
  const fs::path engines[] = {dir_ / "app" / "engine"};
  const RuntimeBinary found = find_runtime_binary(engines);
  EXPECT_EQ(found.path, std::nullopt);
  EXPECT_EQ(found.source, "not found");
}

}  // namespace
}  // namespace brackwen
