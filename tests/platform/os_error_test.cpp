#include "platform/os_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/folder_entries.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using testing::HasError;
using testing::HasOsCode;
using testing::TempDir;

TEST(OsErrorTest, CarriesTheNumberBesideTheSystemsText) {
  const Error missing = os_error(ENOENT);
  EXPECT_EQ(missing.full_text(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.os_code(), ENOENT);
  errno = EACCES;
  EXPECT_EQ(last_os_error(), os_error(EACCES));
  EXPECT_EQ(last_os_error().os_code(), EACCES);
}

// A caller several layers up tells the system's failures apart by number, not by text.
TEST(OsErrorTest, APlatformFailureKeepsItsNumberThroughTheCallersContext) {
  TempDir dir;
  const auto read_wrapped = [&](const char* name) -> Result<std::string> {
    auto text = read_file(dir / name);
    if (!text) return fail(text.error().wrap("reading {}", name).wrap("loading settings"));
    return text;
  };
  EXPECT_THAT(read_wrapped("missing.json"), HasOsCode(ENOENT));
  EXPECT_THAT(read_wrapped("missing.json"),
              HasError("loading settings: reading missing.json: " + os_error(ENOENT).full_text()));
  dir.write("folder/inside", "");
  EXPECT_THAT(read_wrapped("folder"), HasOsCode(EISDIR));
  dir.write("taken", "");
  EXPECT_THAT(create_private_folder(dir / "taken"), HasOsCode(EEXIST));
}

}  // namespace
}  // namespace brackwen
