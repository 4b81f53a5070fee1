/*
 * Exercises what happens when the application starts: finding the resource folder, cleaning up its
 * path and building the `App`. `setup_app` takes its data folder from the environment, connects
 * the found notifier to the shell and starts background work, so the test sets variables first and
 * then polls for the result.
 */
#include "shell/app_startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <variant>

#include "state/app.h"
#include "support/temp_dir.h"
#include "update/last_update.h"

namespace brackwen {
namespace {

// For a drive path the rest still stands as a full path once the prefix is gone. Cutting it from
// the `UNC` form would leave `UNC\server\share\engine`, a relative path, so that one stays whole.
// `\\?\C` has no colon and is not taken for a drive.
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

// Stands in for the desktop shell: picking a folder succeeds with no folder chosen, and attention
// requests are merely counted.
class CountingShell : public ShellServices {
 public:
  Result<std::optional<std::filesystem::path>> pick_folder() override {
    return std::optional<std::filesystem::path>();
  }
  void request_main_window_attention() override { ++attention_requests; }
  int attention_requests = 0;
};

TEST(SetupAppTest, BuildsAppOverTheDataFolderAndWiresTheAttentionRequest) {
  testing::TempDir home;
  ::setenv("BRACKWEN_HOME", home.path().c_str(), 1);
  // The start-up update runs on this fresh folder: no real updater, no real rule host.
  ::setenv("BRACKWEN_FRESHCLAM", (home / "no-freshclam").c_str(), 1);
  // The test keeps its own pointer so that it can read the counter after `setup_app` has been
  // given the shell.
  auto shell = std::make_shared<CountingShell>();
  std::shared_ptr<App> app =
      setup_app(shell, TestOverrides{.rules_releases_url = "http://127.0.0.1:9/latest"});
  ::unsetenv("BRACKWEN_HOME");

  EXPECT_EQ(app->data_home, home.path());
  EXPECT_THAT(app->engine_dirs,
              ::testing::ElementsAre(*shell_resource_dir() / "engine", ::testing::_));
  {
    // The callback is shared with background work, so it is looked up and called under its mutex.
    // Announcing two finds at once must lead to a single attention request.
    std::lock_guard lock(app->found_notifier->mutex);
    ASSERT_TRUE(app->found_notifier->value);
    app->found_notifier->value(2);
  }
  EXPECT_EQ(shell->attention_requests, 1);

  // The start-up load finds nothing in the empty folder and says so; the auto-update then runs
  // one job (nothing is loaded, so it reloads) and records the missing updater.
  const auto job_done = [&] {
    const UpdateState update = app->update.copy();
    return !update.slot.running() && !update.lines.empty();
  };
  for (int i = 0; i < 400 && !job_done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::unsetenv("BRACKWEN_FRESHCLAM");
  ASSERT_TRUE(job_done());
  EXPECT_TRUE(std::holds_alternative<NoSignaturesStatus>(app->load_status.copy()));
  const std::optional<LastUpdate> record = read_last_update(home.path());
  ASSERT_TRUE(record.has_value());
  EXPECT_THAT(record->summary, ::testing::StartsWith("starting "));
}

}  // namespace
}  // namespace brackwen
