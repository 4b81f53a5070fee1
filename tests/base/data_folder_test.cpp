#include "base/data_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace brackwen {
namespace {

// The names on disk are what earlier versions wrote: a rename would leave a user's databases,
// vault and settings behind.
TEST(DataFolderTest, NamesEachPartAsStoredOnDisk) {
  const DataFolder data("/d");
  const struct {
    std::filesystem::path part;
    const char* expected;
  } cases[] = {
      {data.root(), "/d"},
      {data.databases(), "/d/db/clamav"},
      {data.index(), "/d/db/index"},
      {data.rules(), "/d/db/yara"},
      {data.hashes(), "/d/db/hashes"},
      {data.engine(), "/d/engine"},
      {data.reports(), "/d/reports"},
      {data.vault(), "/d/quarantine"},
      {data.settings_file(), "/d/app-settings.json"},
      {data.models(), "/d/models"},
      {data.runtime_pid_file(), "/d/ollama.pid"},
      {data.runtime_log_file(), "/d/ollama.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.part.native(), c.expected);
}

}  // namespace
}  // namespace brackwen
