/*
 * Checks which environment variable data_home() builds its path from when several, one or none are
 * set. Each table row is applied to the real process environment through a guard object, which
 * puts the old values back before the next row.
 */
#include "state/data_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace brackwen {
namespace {

// Sets or clears the variables for one test and restores them afterwards.
class Environment {
 public:
  void set(const char* name, const char* value) {
    // Copied into a string, since setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name))
      saved_.emplace_back(name, std::string(old));
    else
      saved_.emplace_back(name, std::nullopt);
    // Null removes the variable, while "" leaves it set but empty.
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~Environment() {
    // Newest first, so a variable set twice ends with its oldest value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DataHomeTest, ChoosesTheFirstVariableThatIsSet) {
  // An empty value counts as unset: in the fourth row three empty variables are passed over and
  // HOME's "/h" decides. Only BRACKWEN_HOME is taken as it stands; the others get subfolders
  // appended.
  const struct {
    const char* brackwen_home;
    const char* local_app_data;
    const char* xdg;
    const char* home;
    const char* profile;
    const char* expected;
  } cases[] = {
      {"/data/b", "/l", "/x", "/h", "/p", "/data/b"},
      {nullptr, "/l", "/x", "/h", "/p", "/l/Hollowmarch/Brackwen"},
      {nullptr, nullptr, "/x", "/h", "/p", "/x/Hollowmarch/Brackwen"},
      {"", "", "", "/h", "/p", "/h/.local/share/Hollowmarch/Brackwen"},
      {nullptr, nullptr, nullptr, nullptr, "/p", "/p/Hollowmarch/Brackwen"},
      {nullptr, nullptr, nullptr, nullptr, nullptr, "./Hollowmarch/Brackwen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Environment environment;
    environment.set("BRACKWEN_HOME", c.brackwen_home);
    environment.set("LOCALAPPDATA", c.local_app_data);
    environment.set("XDG_DATA_HOME", c.xdg);
    environment.set("HOME", c.home);
    environment.set("USERPROFILE", c.profile);
    EXPECT_EQ(data_home(), std::filesystem::path(c.expected));
  }
}

}  // namespace
}  // namespace brackwen
