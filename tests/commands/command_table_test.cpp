/*
 * Holds the command table to a fixed list, then drives several commands through the real command
 * layer. The first test copies each table entry into a plain row and compares the rows in order.
 * The fixture puts the layer over a fake shell and an App in a temporary folder, and its call
 * helper turns a reply that may come from another thread into a return value. The remaining tests
 * can then read as request and answer, and they separate arguments the layer rejects from errors
 * the command itself reports.
 */
#include "commands/command_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/fake_shell.h"
#include "state/app.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using Outcome = CommandReply::Outcome;
using Kind = ArgumentKind;

// Owns copies of a table entry's names, so one == over two vectors checks command order, argument
// order, argument names and kinds together.
struct Declared {
  std::string name;
  std::vector<std::pair<std::string, Kind>> arguments;
  bool operator==(const Declared&) const = default;
};

// The comparison goes by position: a command that is added, moved or given another argument kind
// needs the same change at the same place in this list.
TEST(CommandTableTest, DeclaresEveryCommandInRegistrationOrder) {
  const std::vector<Declared> expected = {
      {"overview", {}},
      {"pick_folder", {}},
      {"scan_start",
       {{"kind", Kind::kText},
        {"folder", Kind::kOptionalText},
        {"quarantine", Kind::kFlag},
        {"official", Kind::kFlag}}},
      {"scan_status", {}},
      {"scan_cancel", {}},
      {"watch_set", {{"on", Kind::kFlag}, {"quarantine", Kind::kFlag}}},
      {"watch_add_folder", {{"folder", Kind::kText}}},
      {"watch_remove_folder", {{"folder", Kind::kText}}},
      {"watch_status", {}},
      {"vault_list", {}},
      {"vault_restore", {{"id", Kind::kText}}},
      {"scan_plan", {{"kind", Kind::kText}, {"folder", Kind::kOptionalText}}},
      {"vault_delete", {{"id", Kind::kText}}},
      {"quarantine_file", {{"path", Kind::kText}}},
      {"update_start", {}},
      {"update_status", {}},
      {"models", {}},
      {"eicar_folder", {}},
      {"ai_start", {}},
      {"ai_stop", {}},
      {"ai_get_model", {{"model", Kind::kText}, {"copy", Kind::kFlag}}},
      {"ai_explain", {{"path", Kind::kText}}},
      {"ai_status", {}},
      {"schedule_status", {}},
      {"schedule_set", {{"schedule", Kind::kSchedule}}},
  };
  std::vector<Declared> declared;
  for (const CommandSpec& spec : app_command_table()) {
    Declared entry{std::string(spec.name), {}};
    for (const ArgumentSpec& argument : spec.arguments) {
      entry.arguments.emplace_back(std::string(argument.name), argument.kind);
    }
    declared.push_back(std::move(entry));
    // The pool is checked here, not in Declared, so a wrong one is reported under the command's
    // name and the loop goes on to the rest.
    EXPECT_EQ(spec.pool, spec.name == "models" ? CommandPool::kBlocking : CommandPool::kWorkers)
        << spec.name;
  }
  EXPECT_EQ(declared, expected);
}

class AppCommandsTest : public ::testing::Test {
 protected:
  AppCommandsTest() { layer_.manage(std::make_shared<App>(home_.path())); }

  // The handler may answer on another thread, so this blocks until the log has one reply or 10 s
  // pass. An empty log becomes kTaskFailed with "no reply", which fails the caller's comparison
  // instead of indexing an empty vector.
  CommandReply call(std::string name, Json arguments) {
    testing::ReplyLog log;
    EXPECT_TRUE(layer_.dispatch_command({std::move(name), std::move(arguments), log.sink("")}));
    auto replies = log.wait_for(1);
    return replies.empty() ? CommandReply{Outcome::kTaskFailed, "no reply"} : replies[0].second;
  }

  testing::TempDir home_;
  testing::FakeShell shell_;
  // Built from shell_, so it must stay declared below it. Members are destroyed in reverse order,
  // so the layer goes before the shell and the folder.
  CommandLayer layer_{shell_, app_command_table()};
};

TEST_F(AppCommandsTest, ScanStartChecksEveryArgumentBeforeItStarts) {
  // The text "true" does not pass for a flag. The other arguments given are valid, so the message
  // can only be about quarantine.
  EXPECT_EQ(call("scan_start", {{"kind", "quick"}, {"quarantine", "true"}, {"official", false}}),
            (CommandReply{Outcome::kArgumentError,
                          "command scan_start: the argument quarantine must be true or false"}));
  EXPECT_EQ(call("scan_start", {{"kind", "folder"}, {"folder", "/tmp"}, {"quarantine", false}}),
            (CommandReply{Outcome::kArgumentError,
                          "command scan_start: the argument official is missing"}));
}

TEST_F(AppCommandsTest, PickFolderAnswersTheChosenFolderOrNull) {
  // The outer Result succeeds and the inner optional is empty: no folder chosen is a value, null,
  // and not an error.
  shell_.picked = std::optional<std::filesystem::path>();
  EXPECT_EQ(call("pick_folder", Json::object()), (CommandReply{Outcome::kValue, "null"}));

  // C3 A9 is valid UTF-8 and passes through unchanged. The byte FF is not, so it is shown as the
  // four characters \xff, and JSON then doubles the backslash.
  shell_.picked = std::optional<std::filesystem::path>("/home/ann/Caf\xC3\xA9 \xFF");
  EXPECT_EQ(call("pick_folder", Json::object()),
            (CommandReply{Outcome::kValue, "\"/home/ann/Caf\xC3\xA9 \\\\xff\""}));

  shell_.picked = std::unexpected(Error("the window main is gone"));
  EXPECT_EQ(call("pick_folder", Json::object()),
            (CommandReply{Outcome::kCommandError, "the window main is gone"}));
}

TEST_F(AppCommandsTest, ScheduleSetTakesEitherFormAndStatusShowsTheStoredSchedule) {
  const Json object = {{"schedule",
                        {{"on", true},
                         {"every", "week"},
                         {"weekday", 2u},
                         {"hour", 4u},
                         {"minute", 5u},
                         {"kind", "full"}}}};
  // The array form has no keys, so its values must stand in the order on, every, weekday, hour,
  // minute, kind.
  const Json array = {{"schedule", Json::array({true, "week", 2u, 4u, 5u, "full"})}};
  for (const Json& arguments : {object, array}) {
    SCOPED_TRACE(to_compact_json(arguments));
    CommandReply set = call("schedule_set", arguments);
    ASSERT_EQ(set.outcome, Outcome::kValue) << set.text;
    Json stored = parse_json(set.text).value_or(Json())["schedule"];
    EXPECT_EQ(stored["weekday"], 2);
    EXPECT_EQ(stored["kind"], "full");
    // Neither form names catch_up or since_unix, so both of these values were filled in while the
    // schedule was being set.
    EXPECT_EQ(stored["catch_up"], true);
    EXPECT_GT(stored["since_unix"].get<int64_t>(), 0);

    CommandReply status = call("schedule_status", Json::object());
    ASSERT_EQ(status.outcome, Outcome::kValue);
    Json shown = parse_json(status.text).value_or(Json());
    EXPECT_EQ(shown["schedule"], stored);
    EXPECT_TRUE(shown["next_unix"].is_number_integer());
    EXPECT_EQ(shown.items().begin().key(), "schedule");
    EXPECT_EQ(std::prev(shown.end()).key(), "unsaved");
  }

  // A weekday of 7 has the right type and gets as far as the command, which answers kCommandError.
  // The two-element array below cannot be read as a schedule at all, so it ends as kArgumentError.
  Json invalid = object;
  invalid["schedule"]["weekday"] = 7u;
  EXPECT_EQ(call("schedule_set", invalid),
            (CommandReply{Outcome::kCommandError, "the weekday must be 0 (Monday) to 6 (Sunday)"}));
  EXPECT_EQ(call("schedule_set", Json{{"schedule", Json::array({true, "day"})}}).outcome,
            Outcome::kArgumentError);
}

}  // namespace
}  // namespace brackwen
