// ShellServices: what the command layer and the start-up need of the window shell.
//
// The window application implements it with GTK (the folder chooser and the urgency hint of the
// window "main"); the test shell and the tests supply their own. Keeping the services behind this
// interface leaves the command layer and the start-up free of any window-system dependency.
//
// Thread-safety: both functions are called from worker and job threads, never from the shell's
// main thread; an implementation carries the work over to its main thread itself.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"

namespace brackwen {

class ShellServices {
 public:
  virtual ~ShellServices() = default;

  // Shows the system's folder picker, owned by the window that hosts the page, titled "Choose a
  // folder" and opening on the folder picked last (else the home folder), with no filter, and
  // blocks until it is closed; a path typed into it chooses that folder. Returns the chosen folder,
  // or nullopt when the user cancelled or chose something that is not a file-system folder. Fails
  // only when the shell cannot supply the window (it was closed); no dialog is shown then.
  virtual Result<std::optional<std::filesystem::path>> pick_folder() = 0;

  // Asks the window system for the user's attention on the window "main" until it is focused.
  // Does nothing when that window does not exist; never reports an error.
  virtual void request_main_window_attention() = 0;
};

}  // namespace brackwen
