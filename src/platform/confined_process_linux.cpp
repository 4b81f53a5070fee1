#include <dlfcn.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/confined_process.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

// The two calls of libapparmor this needs; null when the library or a call is missing.
struct AppArmorCalls {
  int (*is_enabled)() = nullptr;
  int (*change_onexec)(const char* profile) = nullptr;
};

const AppArmorCalls& apparmor_calls() {
  static const AppArmorCalls calls = [] {
    AppArmorCalls found;
    void* library = ::dlopen("libapparmor.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return found;  // kept loaded for the rest of the process
    found.is_enabled = reinterpret_cast<int (*)()>(::dlsym(library, "aa_is_enabled"));
    found.change_onexec =
        reinterpret_cast<int (*)(const char*)>(::dlsym(library, "aa_change_onexec"));
    if (found.is_enabled == nullptr || found.change_onexec == nullptr) found = {};
    return found;
  }();
  return calls;
}

}  // namespace

Result<ChildProcess> start_confined_process(const ProcessCommand& command,
                                            std::string_view profile) {
  const AppArmorCalls& apparmor = apparmor_calls();
  if (apparmor.is_enabled == nullptr || apparmor.is_enabled() != 1) return start_process(command);
  const std::string name(profile);
  std::optional<Result<ChildProcess>> started;
  try {
    std::thread([&] {
      // ENOENT: no profile of that name is loaded (the package is not installed).
      if (apparmor.change_onexec(name.c_str()) != 0 && errno != ENOENT) {
        started.emplace(fail(last_os_error().wrap("confining {} to AppArmor profile {}",
                                                  command.program.string(), name)));
        return;
      }
      started.emplace(start_process(command));
    }).join();
  } catch (const std::system_error& error) {
    return fail(os_error(error.code().value()));
  }
  return std::move(*started);
}

}  // namespace brackwen
