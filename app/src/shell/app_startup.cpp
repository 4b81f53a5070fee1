/*
 * Locates the resource folder, creates the App and starts its background threads. The resource
 * folder leads to a candidate for the engine directory, which the App is built with. Four detached
 * threads then share ownership of that App, so it lives on until the last holder lets go, and
 * nothing here waits for them.
 */
#include "shell/app_startup.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/utf8.h"
#include "jobs/schedule_tick.h"
#include "jobs/signature_loading.h"
#include "jobs/update_job.h"
#include "jobs/watch_job.h"
#include "platform/executable_file.h"
#include "state/app.h"
#include "state/data_home.h"
#include "tools/engine_dirs.h"

namespace brackwen {
namespace {

// Starts `body` on a detached thread holding its own reference to `app`.
void spawn_detached(void (*body)(std::shared_ptr<App>), const std::shared_ptr<App>& app) {
  // std::thread reports a failed creation by throwing. The process ends there, so setup_app never
  // returns with one of its threads missing.
  try {
    std::thread(body, app).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace

Result<std::filesystem::path> shell_resource_dir() {
  Result<std::filesystem::path> program = program_file_path();
  if (!program) return fail(program.error().wrap("finding the program's resource folder"));
  std::filesystem::path program_dir = program->parent_path();
  // For /opt/x/bin/program this is /opt/x/share/brackwen. When that is no folder, or cannot be
  // examined, /opt/x/bin is the answer.
  std::filesystem::path installed = program_dir.parent_path() / "share" / "brackwen";
  std::error_code ignored;
  if (std::filesystem::is_directory(installed, ignored)) return installed;
  return program_dir;
}

std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path) {
  const std::string text = display(path);
  constexpr std::string_view kPrefix = R"(\\?\)";
  if (!text.starts_with(kPrefix)) return path;
  const std::string_view rest = std::string_view(text).substr(kPrefix.size());
  // \\?\C:\engine becomes C:\engine, while \\?\UNC\host\share comes back unchanged. The size test
  // keeps rest[1] within the text.
  if (!rest.starts_with(R"(UNC\)") && rest.size() >= 2 && rest[1] == ':') {
    return std::filesystem::path(std::string(rest));
  }
  return path;
}

std::shared_ptr<App> setup_app(std::shared_ptr<ShellServices> shell, TestOverrides overrides) {
  std::optional<std::filesystem::path> shipped_engine_dir;
  // A failure here is not fatal: the optional stays empty and the candidates are made without it.
  if (Result<std::filesystem::path> resources = shell_resource_dir()) {
    shipped_engine_dir = strip_verbatim_prefix(*resources / "engine");
  }
  auto app = std::make_shared<App>(data_home(), std::move(overrides),
                                   engine_dir_candidates(shipped_engine_dir));
  spawn_detached(load_signatures_entry, app);
  spawn_detached(restore_watch, app);
  spawn_detached(auto_update_loop, app);
  {
    // The watch thread may already be running and reads this slot under the same lock; while it is
    // empty, a catch asks for no attention.
    std::lock_guard lock(app->found_notifier->mutex);
    app->found_notifier->value = [shell = std::move(shell)](uint64_t) {
      shell->request_main_window_attention();
    };
  }
  spawn_detached(schedule_tick, app);
  return app;
}

}  // namespace brackwen
