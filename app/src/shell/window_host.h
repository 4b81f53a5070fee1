// The line between the program and its window module.
//
// The window (GTK 3 and WebKitGTK) lives in a module of its own, `brackwen-window.so` (beside the
// program in the build tree, in the program's own library folder once installed), loaded only
// when a window is to be opened, so that the command-line scan never loads the window libraries.
// The module holds everything that speaks to GTK and WebKit; the program holds everything else
// and offers it to the module through WindowHost. The module calls no other function of the
// program, so it links nothing of the program's own.
//
// The module's entry, named kWindowEntryName, has the type WindowEntry. It runs the window until
// it is closed and returns the program's exit code.
//
// One window per user: the module registers the application on the session bus under
// kApplicationId. A second start finds the first there, asks it to bring its window forward, and
// returns 0 at once; without a bus, the data folder's instance lock (claim_instance) tells it
// that Brackwen is already running.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "commands/shell_services.h"

namespace brackwen {

// One page asset as it is served.
struct ServedAsset {
  std::string bytes;
  std::string content_type;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Main thread, once, before anything else, when no other instance of the program answered on
  // the session bus (or there is none): whether this process may open the window. It then holds
  // the data folder's instance lock for the rest of its life. False: another process holds that
  // lock (a Brackwen started without a session bus, or in another session).
  virtual bool claim_instance() = 0;

  // Main thread, once, before the window opens: builds the command layer over the window's
  // services, which outlive every later call.
  virtual void open(std::shared_ptr<ShellServices> services) = 0;

  // Main thread, once, after the window has opened: runs the start-up hook and hands the App to
  // the command layer.
  virtual void start() = 0;

  // Main thread, once, after the window has closed: the exit event.
  virtual void stop() = 0;

  // Main thread: answers one bridge call (the JSON text the page posted) with a reply envelope,
  // {"ok":true,"value":...} or {"ok":false,"error":"..."}. `answer` is called exactly once, at
  // once or later from another thread.
  virtual void call(std::string_view message, std::function<void(std::string)> answer) = 0;

  // The reply envelope that refuses a call with `text`, for calls the window turns away itself.
  virtual std::string refusal(std::string_view text) = 0;

  // The asset served at `path` ("/index.html", ...). Fails with the whole reason in the error's
  // message when there is none or it cannot be unpacked.
  virtual Result<ServedAsset> page_asset(std::string_view path) = 0;
};

inline constexpr const char* kWindowEntryName = "brackwen_window_main";
inline constexpr const char* kApplicationId = "invalid.hollowmarch.brackwen";
using WindowEntry = int (*)(int argc, char** argv, WindowHost& host);

}  // namespace brackwen
