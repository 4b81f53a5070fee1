// The layout of the program's per-user data folder: the name on disk of each entry it holds.
//
// Every path into the data folder is composed here, so the names below are written once:
//
//   db/clamav          the ClamAV databases the updater fetches
//   db/index           the signature index files and the saved compiled rule sets
//   db/yara            the YARA rules (the installed YARA Forge package among them)
//   db/hashes          the user's own hash lists
//   engine             the updater's and the resident engine's configuration, log and records
//   reports            the records of the last scan and of the scheduled runs
//   quarantine         the vault of quarantined files
//   app-settings.json  the user's settings
//   models             the local model runtime's store
//   ollama.pid         the process id of the last model runtime the program started
//   ollama.log         that runtime's output
//   instance.lock      locked by the window application while it runs: one window per folder
//
// Where the folder itself lies is decided elsewhere (the application's data_home()). A
// DataFolder only joins names onto its root: it creates, opens and checks nothing. An immutable
// value; any thread.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

namespace brackwen {

// Where the data folder lies under the user's folder for application data unless the user
// names another: the vendor's folder, then the product's.
inline constexpr std::string_view kDefaultDataFolderName = "Hollowmarch/Brackwen";

class DataFolder {
 public:
  explicit DataFolder(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path databases() const;         // db/clamav
  std::filesystem::path index() const;             // db/index
  std::filesystem::path rules() const;             // db/yara
  std::filesystem::path hashes() const;            // db/hashes
  std::filesystem::path engine() const;            // engine
  std::filesystem::path reports() const;           // reports
  std::filesystem::path vault() const;             // quarantine
  std::filesystem::path settings_file() const;     // app-settings.json
  std::filesystem::path models() const;            // models
  std::filesystem::path runtime_pid_file() const;  // ollama.pid
  std::filesystem::path runtime_log_file() const;  // ollama.log
  std::filesystem::path instance_lock() const;     // instance.lock

 private:
  std::filesystem::path signatures() const;  // db: every detection engine's files

  std::filesystem::path root_;
};

}  // namespace brackwen
