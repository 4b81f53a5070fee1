// The schedule driven through the test shell: a scheduled scan at its slot and its run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/digest.h"
#include "base/json.h"
#include "commands/test_files.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using namespace std::chrono_literals;
using namespace shell_test;

TEST_F(TestShellTest, ScheduledScanStartsAtItsSlotAndShowsItsRun) {
  // A shell that tests the schedule every second, over a data folder whose own hash list knows
  // the EICAR file and a home folder holding one.
  testing::TempDir user;
  user.write("Downloads/eicar.com", eicar_test_text());
  std::filesystem::create_directories(user / "tmp");
  home_.write("db/hashes/own.txt", sha256_hex(eicar_test_text()) + " Eicar-Own\n");
  TearDown();
  start({{"BRACKWEN_SCHEDULE_TICK", "1"},
         {"TZ", "UTC"},
         {"HOME", user.path().string()},
         {"TMPDIR", (user / "tmp").string()}});
  wait_until_loaded();

  // The next whole minute, leaving time for the command to arrive before it.
  int64_t slot = (unix_seconds_now() / 60 + 1) * 60;
  if (slot - unix_seconds_now() < 3) slot += 60;
  Json schedule = {{"on", true},
                   {"every", "day"},
                   {"hour", slot % 86400 / 3600},
                   {"minute", slot % 3600 / 60},
                   {"kind", "quick"},
                   {"quarantine", false},
                   {"catch_up", true}};
  HttpReply set = invoke("schedule_set", to_compact_json(Json{{"schedule", schedule}}));
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(parse_json(set.body).value_or(Json())["next_unix"], slot);

  // The scan starts within a few seconds of the slot.
  std::optional<int64_t> seen_at;
  while (!seen_at && unix_seconds_now() < slot + 30) {
    Json status = parse_json(invoke("scan_status").body).value_or(Json());
    if (status.contains("scheduled_slot") && status["scheduled_slot"] == slot) {
      seen_at = unix_seconds_now();
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(seen_at.has_value()) << "no scheduled scan started";
  EXPECT_GE(*seen_at, slot);
  EXPECT_LE(*seen_at, slot + 5);

  Json run;
  for (int i = 0; i < 600; ++i) {
    Json status = parse_json(invoke("schedule_status").body).value_or(Json());
    if (!status["runs"].empty() && status["runs"][0]["state"] == "done") {
      run = status["runs"][0];
      EXPECT_EQ(status["due_slot"], nullptr);
      EXPECT_EQ(status["zone"], "UTC+00:00");
      EXPECT_EQ(status["next_unix"], slot + 86400);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(run.is_null()) << "the scheduled run did not finish";
  std::array<char, 64> said{};
  Result<std::optional<size_t>> got = out_->read_within(said, 20s);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(std::string(said.data(), **got), "attention requested\n");
  EXPECT_EQ(run["slot_unix"], slot);
  EXPECT_EQ(run["kind"], "quick");
  EXPECT_EQ(run["found"], 1);
  EXPECT_EQ(run["finished"], true);
}

}  // namespace
}  // namespace brackwen
