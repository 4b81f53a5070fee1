#include "tools/tool_location.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/executable_file.h"
#include "support/temp_dir.h"
#include "tools/engine_dirs.h"
#include "tools/tool_command.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using ::brackwen::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::Optional;
using ::testing::Pair;

// Sets (or with none, unsets) an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

constexpr const char* kTool = "bw-test-tool";
constexpr const char* kOverride = "BRACKWEN_TEST_TOOL";

fs::path make_program(const TempDir& dir, const std::string& name) {
  const fs::path path = dir.write(name, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(FindToolTest, OverrideVariableIsTakenUnchangedEvenWhenItNamesNothing) {
  TempDir dir;
  make_program(dir, std::string("engine/") + kTool);
  ScopedEnv override(kOverride, "/no/such/tool");
  const std::vector<fs::path> engine_dirs{dir / "engine"};
  EXPECT_THAT(find_tool(kTool, kOverride, engine_dirs),
              Optional(ToolLocation{.path = "/no/such/tool", .source = kOverride}));
}

TEST(FindToolTest, EngineFolderCandidatesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> programs;  // executable files to create
    std::vector<std::string> others;    // plain files without execute permission
    std::vector<std::string> folders;
    std::optional<std::string> expected;
  };
  const std::string tool = kTool;
  const std::vector<Case> cases = {
      {"direct beats bin", {"a/" + tool, "a/bin/" + tool}, {}, {}, "a/" + tool},
      {"folder with the tool's name is skipped",
       {"a/bin/" + tool},
       {},
       {"a/" + tool},
       "a/bin/" + tool},
      {"file without execute permission is skipped",
       {"a/bin/" + tool},
       {"a/" + tool},
       {},
       "a/bin/" + tool},
      {"first engine folder beats the second",
       {"b/" + tool, "a/bin/" + tool},
       {},
       {},
       "a/bin/" + tool},
      {"second engine folder", {"b/bin/" + tool}, {}, {"a"}, "b/bin/" + tool},
      {"nowhere", {}, {"a/" + tool}, {"b/bin/" + tool}, std::nullopt},
  };
  ScopedEnv no_override(kOverride, std::nullopt);
  ScopedEnv empty_path("PATH", "");
  for (const Case& c : cases) {
    TempDir dir;
    for (const auto& name : c.programs) make_program(dir, name);
    for (const auto& name : c.others) dir.write(name, "data");
    for (const auto& name : c.folders) fs::create_directories(dir / name);
    const std::vector<fs::path> engine_dirs{dir / "a", dir / "b"};
    const auto found = find_tool(kTool, kOverride, engine_dirs);
    if (c.expected) {
      EXPECT_THAT(found, Optional(ToolLocation{.path = dir / *c.expected,
                                               .source = std::string(kBundledSource)}))
          << c.name;
    } else {
      EXPECT_EQ(found, std::nullopt) << c.name;
    }
  }
}

TEST(FindToolTest, LinkToAProgramCountsAndADanglingLinkDoesNot) {
  TempDir dir;
  const fs::path real = make_program(dir, "real/prog");
  fs::create_directories(dir / "a/bin");
  fs::create_symlink(dir / "nowhere", dir / "a" / kTool);
  fs::create_symlink(real, dir / "a/bin" / kTool);
  ScopedEnv no_override(kOverride, std::nullopt);
  const std::vector<fs::path> engine_dirs{dir / "a"};
  EXPECT_THAT(
      find_tool(kTool, kOverride, engine_dirs),
      Optional(ToolLocation{.path = dir / "a/bin" / kTool, .source = std::string(kBundledSource)}));
}

TEST(FindToolTest, SearchPathIsSplitAtColonsAndSkipsEmptyEntries) {
  TempDir dir;
  make_program(dir, std::string("second/") + kTool);
  make_program(dir, std::string("cwd/") + kTool);
  fs::create_directories(dir / "first");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir / "cwd");
  {
    ScopedEnv no_override(kOverride, std::nullopt);
    // The empty entries would name the current folder, which holds the tool: not looked at.
    ScopedEnv path("PATH", ":" + (dir / "first").string() + "::" + (dir / "second").string());
    EXPECT_THAT(find_tool(kTool, kOverride, {}),
                Optional(ToolLocation{.path = dir / "second" / kTool,
                                      .source = std::string(kInstalledCopySource)}));
    ScopedEnv only_empty("PATH", "::");
    EXPECT_EQ(find_tool(kTool, kOverride, {}), std::nullopt);
  }
  fs::current_path(old_cwd);
}

TEST(FindToolTest, OrderIsOverrideThenEngineFoldersThenSearchPath) {
  TempDir dir;
  const fs::path bundled = make_program(dir, std::string("engine/") + kTool);
  const fs::path installed = make_program(dir, std::string("path/") + kTool);
  const std::vector<fs::path> engine_dirs{dir / "engine"};
  ScopedEnv path("PATH", (dir / "path").string());
  {
    ScopedEnv override(kOverride, "/elsewhere/tool");
    EXPECT_EQ(find_tool(kTool, kOverride, engine_dirs)->source, kOverride);
  }
  ScopedEnv no_override(kOverride, std::nullopt);
  EXPECT_EQ(find_tool(kTool, kOverride, engine_dirs)->path, bundled);
  fs::remove(bundled);
  EXPECT_EQ(find_tool(kTool, kOverride, engine_dirs)->path, installed);
}

TEST(FindToolTest, FallbackFoldersWithoutPathAreTheSixFixedOnes) {
  ScopedEnv path("PATH", std::nullopt);
  EXPECT_THAT(fallback_tool_dirs(),
              ElementsAre("/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
                          "/usr/local/sbin", "/usr/bin", "/usr/sbin"));
  ScopedEnv set_path("PATH", "/x:/y");
  EXPECT_EQ(fallback_tool_dirs().size(), 8u);
  EXPECT_EQ(fallback_tool_dirs().front(), "/x");
}

TEST(FindToolTest, FindsTheInstalledDaemonThroughTheFallback) {
  if (!is_executable_file("/usr/sbin/clamd")) GTEST_SKIP() << "clamav-daemon is not installed";
  ScopedEnv no_override("BRACKWEN_CLAMD", std::nullopt);
  ScopedEnv path("PATH", std::nullopt);
  EXPECT_THAT(find_tool("clamd", "BRACKWEN_CLAMD", engine_dir_candidates(std::nullopt)),
              Optional(ToolLocation{.path = "/usr/sbin/clamd",
                                    .source = std::string(kInstalledCopySource)}));
}

TEST(EngineDirsTest, ShippedFolderComesFirst) {
  auto program = program_file_path();
  ASSERT_TRUE(program.has_value());
  const fs::path beside_program = program->parent_path() / "engine";
  EXPECT_THAT(engine_dir_candidates(std::nullopt), ElementsAre(beside_program));
  EXPECT_THAT(engine_dir_candidates("/first/engine"), ElementsAre("/first/engine", beside_program));
}

TEST(ToolCommandTest, CertsFolderBesideTheToolSetsTheVariable) {
  struct Case {
    const char* name;
    void (*make_certs)(const TempDir&);
    bool expect_variable;
  };
  const std::vector<Case> cases = {
      {"folder", [](const TempDir& d) { fs::create_directories(d / "bin/certs"); }, true},
      {"link to a folder",
       [](const TempDir& d) {
         fs::create_directories(d / "real-certs");
         fs::create_directory_symlink(d / "real-certs", d / "bin/certs");
       },
       true},
      {"file", [](const TempDir& d) { d.write("bin/certs", "not a folder"); }, false},
      {"nothing", [](const TempDir&) {}, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path tool = make_program(dir, "bin/clamd");
    c.make_certs(dir);
    ProcessCommand command;
    prepare_tool_command(command, tool);
    EXPECT_EQ(command.program, tool) << c.name;
    if (c.expect_variable) {
      EXPECT_THAT(command.environment,
                  ElementsAre(Pair("CVD_CERTS_DIR", (dir / "bin/certs").string())))
          << c.name;
    } else {
      EXPECT_TRUE(command.environment.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace brackwen
