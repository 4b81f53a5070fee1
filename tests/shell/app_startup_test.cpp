#include "shell/app_startup.h"

#include <gtest/gtest.h>

namespace brackwen {
namespace {

TEST(StripVerbatimPrefixTest, DropsThePrefixOnlyBeforeADrivePath) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"(\\?\C:\Program Files\Brackwen\engine)", R"(C:\Program Files\Brackwen\engine)"},
      {R"(\\?\D:)", R"(D:)"},
      {R"(\\?\UNC\server\share\engine)", R"(\\?\UNC\server\share\engine)"},
      {R"(\\?\C)", R"(\\?\C)"},
      {R"(\\?\)", R"(\\?\)"},
      {R"(C:\engine)", R"(C:\engine)"},
      {"/usr/share/brackwen/engine", "/usr/share/brackwen/engine"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_verbatim_prefix(c.path).string(), c.expected) << c.path;
  }
}

TEST(ShellResourceDirTest, IsTheProgramsFolderInTheBuildTree) {
  Result<std::filesystem::path> resources = shell_resource_dir();
  ASSERT_TRUE(resources.has_value());
  EXPECT_TRUE(std::filesystem::exists(*resources / "shell_test"));
}

}  // namespace
}  // namespace brackwen
