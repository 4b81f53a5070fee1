/*
 * Composes the paths below the data folder by joining fixed relative names onto root_, building a
 * new path at each call. The four signature folders go through signatures(), so with root "/data",
 * databases() gives "/data/db/clamav".
 */
#include "base/data_folder.h"

namespace brackwen {

// Changing this name moves databases, index, rules and hashes together; the other entries lie
// directly under root_.
std::filesystem::path DataFolder::signatures() const { return root_ / "db"; }

std::filesystem::path DataFolder::databases() const { return signatures() / "clamav"; }

std::filesystem::path DataFolder::index() const { return signatures() / "index"; }

std::filesystem::path DataFolder::rules() const { return signatures() / "yara"; }

std::filesystem::path DataFolder::hashes() const { return signatures() / "hashes"; }

std::filesystem::path DataFolder::engine() const { return root_ / "engine"; }

std::filesystem::path DataFolder::reports() const { return root_ / "reports"; }

std::filesystem::path DataFolder::vault() const { return root_ / "quarantine"; }

std::filesystem::path DataFolder::settings_file() const { return root_ / "app-settings.json"; }

std::filesystem::path DataFolder::models() const { return root_ / "models"; }

std::filesystem::path DataFolder::runtime_pid_file() const { return root_ / "ollama.pid"; }

std::filesystem::path DataFolder::runtime_log_file() const { return root_ / "ollama.log"; }
std::filesystem::path DataFolder::instance_lock() const { return root_ / "instance.lock"; }

}  // namespace brackwen
