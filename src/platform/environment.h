// Environment variables and the folders derived from them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen {

// The variable's value, or none when it is unset. An empty value is returned as empty.
std::optional<std::string> env_var(std::string_view name);

// The variable's value, or none when it is unset or empty.
std::optional<std::string> env_var_nonempty(std::string_view name);

// How home_dir() reads a variable that is set to the empty text.
enum class EmptyVariable {
  kSkipped,  // as if it were unset: the next variable is asked
  kTaken,    // as the home folder "", so paths joined onto it lie relative to the current folder
};

// The user's home folder as the environment names it: HOME, else USERPROFILE, an empty value
// read by `empty`'s rule; none when neither variable gives one. Each caller states its own
// fallback for none.
std::optional<std::filesystem::path> home_dir(EmptyVariable empty);

// The folder where the user's programs keep their data as the environment names it:
// LOCALAPPDATA, else XDG_DATA_HOME, else HOME/.local/share, else USERPROFILE, a variable set to
// the empty text counting as unset; none when no variable gives one. Each caller states its own
// fallback for none.
std::optional<std::filesystem::path> user_data_dir();

// The system's temporary folder for this user: TMPDIR, else /tmp.
std::filesystem::path temp_dir();

// The temporary folder that every user shares, whatever TMPDIR says: /tmp. The security
// profiles of the system's confined programs (Debian's AppArmor profile for the ClamAV daemon)
// let them write there and not in a user's own folders.
std::filesystem::path shared_temp_dir();

}  // namespace brackwen
