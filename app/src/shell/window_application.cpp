// The program's side of the window: loads the window module and offers it the command layer, the
// page's assets and the start-up.
#include "shell/window_application.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "base/data_folder.h"
#include "base/json.h"
#include "commands/command_layer.h"
#include "commands/command_table.h"
#include "jobs/ai_jobs.h"
#include "jobs/scan_job.h"
#include "platform/executable_file.h"
#include "platform/file_lock.h"
#include "shell/app_startup.h"
#include "shell/page_assets.h"
#include "shell/window_host.h"
#include "state/app.h"
#include "state/data_home.h"

namespace brackwen {
namespace {

constexpr const char* kWindowModuleName = "brackwen-window.so";

std::string reply_envelope(const CommandReply& reply) {
  if (reply.outcome == CommandReply::Outcome::kValue) {
    return R"({"ok":true,"value":)" + reply.text + "}";
  }
  return R"({"ok":false,"error":)" + to_compact_json(Json(reply.text)) + "}";
}

std::string refusal_envelope(std::string text) {
  return reply_envelope({CommandReply::Outcome::kCommandError, std::move(text)});
}

class ProgramWindowHost final : public WindowHost {
 public:
  bool claim_instance() override {
    const std::filesystem::path home = data_home();
    std::error_code ignored;
    std::filesystem::create_directories(home, ignored);
    Result<bool> held = hold_lock_until_exit(DataFolder(home).instance_lock());
    if (held) return *held;
    // A folder that cannot be locked (a file system without locks) keeps no one out.
    std::fprintf(stderr, "Brackwen: the data folder's instance lock was not taken: %s\n",
                 held.error().full_text().c_str());
    return true;
  }

  void open(std::shared_ptr<ShellServices> services) override {
    services_ = std::move(services);
    layer_ = std::make_unique<CommandLayer>(*services_, app_command_table());
  }

  void start() override {
    app_ = setup_app(services_);
    layer_->manage(app_);
  }

  void stop() override {
    // The daemon of a scan and a runtime that this process started go with it.
    if (!app_) return;
    end_scan_on_exit(*app_);
    stop_runtime_on_exit(*app_);
  }

  void call(std::string_view message, std::function<void(std::string)> answer) override {
    Result<Json> call = parse_json(message);
    if (!call || !call->is_object() || !call->contains("command") ||
        !(*call)["command"].is_string()) {
      answer(refusal_envelope("a call must name its command"));
      return;
    }
    std::string name = (*call)["command"].get<std::string>();
    Json arguments = call->contains("args") ? (*call)["args"] : Json::object();
    const bool handled =
        layer_->dispatch_command({name, std::move(arguments),
                                  [answer](CommandReply reply) { answer(reply_envelope(reply)); }});
    if (!handled) answer(refusal_envelope(command_not_found_text(name)));
  }

  std::string refusal(std::string_view text) override {
    return refusal_envelope(std::string(text));
  }

  Result<ServedAsset> page_asset(std::string_view path) override {
    std::optional<PageAsset> asset = find_page_asset(path);
    if (!asset) return fail("no such asset");
    Result<std::string> bytes = decompress_asset(*asset->stored);
    if (!bytes) return fail(Error(bytes.error().full_text()));
    return ServedAsset{.bytes = *std::move(bytes),
                       .content_type = std::string(asset->content_type)};
  }

 private:
  std::shared_ptr<ShellServices> services_;
  std::shared_ptr<App> app_;
  // Destroyed before the services it borrows; lets every started call reply first.
  std::unique_ptr<CommandLayer> layer_;
};

// Where the window module lies: in the program's own library folder once installed (the build
// names it relative to the prefix, which holds the program's folder), else beside the program, as
// in the build tree.
std::filesystem::path window_module_path(const std::filesystem::path& program_dir) {
  const std::filesystem::path installed =
      program_dir.parent_path() / BRACKWEN_INSTALLED_WINDOW_MODULE_DIR / kWindowModuleName;
  std::error_code ignored;
  if (std::filesystem::is_regular_file(installed, ignored)) return installed;
  return program_dir / kWindowModuleName;
}

// The window module's entry. The module stays loaded for the rest of the process: replies still
// running may call into it.
Result<WindowEntry> load_window_module() {
  Result<std::filesystem::path> program = program_file_path();
  if (!program) return fail(program.error().wrap("finding the program's folder"));
  const std::string module = window_module_path(program->parent_path()).string();
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail("loading the window: {}", ::dlerror());
  void* entry = ::dlsym(handle, kWindowEntryName);
  if (entry == nullptr) return fail("loading the window: {}", ::dlerror());
  return reinterpret_cast<WindowEntry>(entry);
}

}  // namespace

int run_window_application(int argc, char** argv) {
  Result<WindowEntry> entry = load_window_module();
  if (!entry) {
    std::fprintf(stderr, "Brackwen failed to start: %s\n", entry.error().full_text().c_str());
    return kWindowStartFailureExitCode;
  }
  ProgramWindowHost host;
  return (*entry)(argc, argv, host);
}

}  // namespace brackwen
