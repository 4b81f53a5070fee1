// The start-up hook of the window application, and what it needs: the shell's resource folder
// and the verbatim-prefix rule for the engine folder.
//
// setup_app() is the same for the window and for the test shell, so both run the very same App:
// it builds App over the data folder with the shipped engine folder, starts the background
// threads (each holding its own reference to App), and stores the attention callback. The
// caller then registers the returned App as the shell's managed state.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"
#include "commands/shell_services.h"
#include "state/test_overrides.h"

namespace brackwen {

struct App;

// The shell's resource folder: "../share/brackwen" beside the program's folder when it exists
// (the installed layout), else the program's own folder (the build tree). Fails when the
// program's own path cannot be had.
Result<std::filesystem::path> shell_resource_dir();

// `path` without a leading verbatim prefix ("\\?\") when a drive path follows it ("\\?\C:\x"
// becomes "C:\x"); a verbatim network path ("\\?\UNC\...") and every other path are returned
// unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// Runs the start-up steps in order: App is built over data_home() with the engine folder inside
// the resource folder first among its engine folders (left out when the resource folder cannot
// be resolved) and with `overrides` (the test shell's; the window passes none), the start-up
// threads are started, and App.found_notifier asks `shell` for the user's attention. Returns the
// App for the caller to register. Never fails; a thread that cannot be created stops the program
// with "failed to spawn thread".
std::shared_ptr<App> setup_app(std::shared_ptr<ShellServices> shell, TestOverrides overrides = {});

}  // namespace brackwen
