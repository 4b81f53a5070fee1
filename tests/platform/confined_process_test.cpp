#include "platform/confined_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasErrorMessage;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::TempDir;

// Where AppArmor is off (or no such profile is loaded) the child runs plainly, with everything
// the command asks for: arguments, environment, output.
TEST(ConfinedProcessTest, RunsPlainlyWithoutTheProfile) {
  TempDir dir;
  const auto output = dir.path() / "out";
  ProcessCommand command{
      .program = "/bin/sh",
      .arguments = {"-c", "printf '%s %s' \"$1\" \"$BW_ONE\"; exit 3", "sh", "argument"},
      .environment = {{"BW_ONE", "variable"}},
      .standard_output = ToFile{output}};
  auto child = start_confined_process(command, "brackwen-no-such-profile");
  ASSERT_THAT(child, IsOk());
  auto status = child->wait();
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->text(), "exit code: 3");
  EXPECT_EQ(read_data_file(output).value_or(""), "argument variable");
}

TEST(ConfinedProcessTest, FailsAsAPlainStartDoes) {
  auto child = start_confined_process({.program = "/nonexistent/tool"}, "brackwen-clamd");
  EXPECT_THAT(child, HasErrorMessage("starting /nonexistent/tool"));
}

}  // namespace
}  // namespace brackwen
