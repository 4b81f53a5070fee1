/*
 * Checks how a call by name becomes a reply. CommandLayer finds the name in its table of
 * CommandSpec, decodes the JSON arguments, runs the body on the pool the spec names, and hands a
 * CommandReply to the sink given with the call. The fixture's make_layer gives the layer its App
 * before any call, and call dispatches one command and waits for the answer. Where the order of
 * events matters, a body waits on a future that the test opens, so no test depends on sleeping.
 */
#include "commands/command_layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "commands/fake_shell.h"
#include "state/app.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using Outcome = CommandReply::Outcome;
using testing::ReplyLog;

// A command `echo` taking one argument of every kind, whose body answers the decoded values.
CommandSpec echo_command() {
  // The order of the arguments counts, since the first bad one is the one reported. So does the
  // order of the members in the answer, because the tests compare the reply as text.
  return {"echo",
          {{"name", ArgumentKind::kText},
           {"folder", ArgumentKind::kOptionalText},
           {"on", ArgumentKind::kFlag},
           {"schedule", ArgumentKind::kSchedule}},
          CommandPool::kWorkers,
          [](const CommandContext&, const CommandArguments& arguments) -> CommandResult {
            const std::optional<std::string>& folder = arguments.optional_text("folder");
            return Json{{"name", arguments.text("name")},
                        {"folder", folder ? Json(*folder) : Json(nullptr)},
                        {"on", arguments.flag("on")},
                        {"hour", arguments.schedule("schedule").hour}};
          }};
}

// A command that waits until `gate` opens, then answers `answer`.
CommandSpec gated_command(std::string_view name, std::shared_future<void> gate, Json answer,
                          CommandPool pool = CommandPool::kWorkers) {
  // The gate is a shared_future so that the body can be copied and several calls can wait on the
  // same opening. Both it and the answer are captured by value and outlast this function.
  return {name,
          {},
          pool,
          [gate, answer](const CommandContext&, const CommandArguments&) -> CommandResult {
            gate.wait();
            return answer;
          }};
}

// The answer may also be an error made with std::unexpected, which lets the same helper stand for
// a command that refuses.
CommandSpec answering_command(std::string_view name, CommandResult answer) {
  return {
      name, {}, CommandPool::kWorkers, [answer](const CommandContext&, const CommandArguments&) {
        return answer;
      }};
}

class CommandLayerTest : public ::testing::Test {
 protected:
  std::unique_ptr<CommandLayer> make_layer(std::vector<CommandSpec> table,
                                           CommandLayerOptions options = {}) {
    auto layer = std::make_unique<CommandLayer>(shell_, std::move(table), options);
    // Without this step a call ends in kStateMissing and its body does not run.
    layer->manage(app_);
    return layer;
  }

  // Calls `name` and waits for its one reply.
  CommandReply call(CommandLayer& layer, std::string name, Json arguments) {
    ReplyLog log;
    EXPECT_TRUE(layer.dispatch_command({std::move(name), std::move(arguments), log.sink("")}));
    auto replies = log.wait_for(1);
    // An empty list becomes a failure marked "no reply", so the caller's comparison fails with a
    // readable text instead of reading replies[0] from nothing.
    return replies.empty() ? CommandReply{Outcome::kTaskFailed, "no reply"} : replies[0].second;
  }

  // home_ has to come before app_, which is built from its path. Members are destroyed in reverse,
  // so the fixture lets go of the App before the folder.
  testing::TempDir home_;
  testing::FakeShell shell_;
  std::shared_ptr<App> app_ = std::make_shared<App>(home_.path());
};

Json valid_echo_arguments() {
  return {{"name", "n"},
          {"folder", "/tmp"},
          {"on", true},
          {"schedule",
           {{"on", true}, {"every", "day"}, {"hour", 3u}, {"minute", 0u}, {"kind", "quick"}}}};
}

TEST_F(CommandLayerTest, DecodesEveryArgumentKind) {
  auto layer = make_layer({echo_command()});
  EXPECT_EQ(call(*layer, "echo", valid_echo_arguments()),
            (CommandReply{Outcome::kValue, R"({"name":"n","folder":"/tmp","on":true,"hour":3})"}));

  // A member that the spec does not name is ignored. The schedule may also come as an array read
  // by position: the hour is the fourth element, so the reply says 4, where the object form gave
  // 3.
  Json extra = valid_echo_arguments();
  extra["unknown"] = 1;
  extra["schedule"] = Json::array({true, "week", 2u, 4u, 5u, "full"});
  EXPECT_EQ(call(*layer, "echo", extra),
            (CommandReply{Outcome::kValue, R"({"name":"n","folder":"/tmp","on":true,"hour":4})"}));
}

TEST_F(CommandLayerTest, OptionalTextLeftOutOrNullMeansNoValue) {
  auto layer = make_layer({echo_command()});
  Json left_out = valid_echo_arguments();
  left_out.erase("folder");
  Json null_folder = valid_echo_arguments();
  null_folder["folder"] = nullptr;
  // Leaving the member out and passing null look the same to the body: both decode to an empty
  // optional, which it answers as null.
  const std::string expected = R"({"name":"n","folder":null,"on":true,"hour":3})";
  EXPECT_EQ(call(*layer, "echo", left_out), (CommandReply{Outcome::kValue, expected}));
  EXPECT_EQ(call(*layer, "echo", null_folder), (CommandReply{Outcome::kValue, expected}));
}

TEST_F(CommandLayerTest, FirstBadArgumentFailsTheCallBeforeTheBody) {
  struct Case {
    std::string member;
    Json value;  // null here means: leave the member out
    std::string expected;
  };
  // Each case spoils one member of otherwise valid arguments. Nothing is converted: neither "true"
  // nor 1 passes for a flag. A null folder is not listed because it is valid.
  const std::vector<Case> cases = {
      {"name", nullptr, "command echo: the argument name is missing"},
      {"name", 5, "command echo: the argument name must be a string"},
      {"folder", false, "command echo: the argument folder must be a string or null"},
      {"on", "true", "command echo: the argument on must be true or false"},
      {"on", 1, "command echo: the argument on must be true or false"},
      {"on", nullptr, "command echo: the argument on is missing"},
      {"schedule", "daily", "command echo: the argument schedule must be a schedule"},
  };
  bool body_ran = false;
  // The body has to be replaced before make_layer, which takes a copy of the spec.
  CommandSpec spec = echo_command();
  spec.body = [&](const CommandContext&, const CommandArguments&) -> CommandResult {
    body_ran = true;
    return Json(nullptr);
  };
  auto layer = make_layer({spec});
  for (const Case& c : cases) {
    // Built anew for each case, so that one spoiled member does not carry over and hide the next.
    Json arguments = valid_echo_arguments();
    if (c.value.is_null())
      arguments.erase(c.member);
    else
      arguments[c.member] = c.value;
    EXPECT_EQ(call(*layer, "echo", arguments), (CommandReply{Outcome::kArgumentError, c.expected}))
        << c.member << " = " << c.value.dump();
  }
  EXPECT_FALSE(body_ran);
}

TEST_F(CommandLayerTest, ScheduleMissingAMemberIsAnArgumentError) {
  auto layer = make_layer({echo_command()});
  Json arguments = valid_echo_arguments();
  arguments["schedule"].erase("hour");
  CommandReply reply = call(*layer, "echo", arguments);
  EXPECT_EQ(reply.outcome, Outcome::kArgumentError);
  // The open bracket is part of the check: an object that lacks a member gets a reason naming it,
  // while a value such as "daily" gets the bare message.
  EXPECT_THAT(reply.text, HasSubstr("the argument schedule must be a schedule ("));
  EXPECT_THAT(reply.text, HasSubstr("hour"));
}

TEST_F(CommandLayerTest, ArgumentsThatAreNotAnObjectLeaveEveryArgumentMissing) {
  auto layer = make_layer({echo_command()});
  // The array does hold "n", but arguments are looked up by name only, so the first one in the
  // spec is reported missing.
  EXPECT_EQ(call(*layer, "echo", Json::array({"n"})),
            (CommandReply{Outcome::kArgumentError, "command echo: the argument name is missing"}));
}

TEST_F(CommandLayerTest, UnknownNamesAreNotHandled) {
  auto layer = make_layer({answering_command("overview", Json::object())});
  // Names match exactly, by case and down to a trailing space. For an unknown one dispatch_command
  // returns false and leaves the sink uncalled, so a caller waiting for a reply would wait in
  // vain.
  for (std::string name : {"Overview", "overview ", "scan", ""}) {
    EXPECT_FALSE(layer->dispatch_command({name, Json::object(), [](CommandReply) {
                                            ADD_FAILURE() << "an unknown command replied";
                                          }}));
  }
  EXPECT_EQ(command_not_found_text("scan"), "command scan not found");
}

TEST_F(CommandLayerTest, BodyErrorsAndFailuresBecomeTheirReplies) {
  auto layer =
      make_layer({answering_command("refused", std::unexpected("a scan is already running")),
                  {"throws",
                   {},
                   CommandPool::kWorkers,
                   [](const CommandContext&, const CommandArguments&) -> CommandResult {
                     throw std::runtime_error("boom");
                   }}});
  EXPECT_EQ(call(*layer, "refused", Json::object()),
            (CommandReply{Outcome::kCommandError, "a scan is already running"}));
  EXPECT_EQ(call(*layer, "throws", Json::object()),
            (CommandReply{Outcome::kTaskFailed, "the task of command throws failed: boom"}));
}

TEST_F(CommandLayerTest, NoManagedAppFailsWithoutRunningTheBody) {
  // Built directly and not through make_layer, because that would give it the App.
  CommandLayer layer(shell_, {answering_command("overview", Json::object())});
  CommandReply reply = call(layer, "overview", Json::object());
  EXPECT_EQ(reply.outcome, Outcome::kStateMissing);
  EXPECT_THAT(reply.text, HasSubstr("command overview"));
}

TEST_F(CommandLayerTest, RepliesFollowTheOrderBodiesFinish) {
  std::promise<void> gate;
  auto layer = make_layer({gated_command("slow", gate.get_future().share(), "slow"),
                           answering_command("fast", Json("fast"))});
  ReplyLog log;
  ASSERT_TRUE(layer->dispatch_command({"slow", Json::object(), log.sink("slow")}));
  ASSERT_TRUE(layer->dispatch_command({"fast", Json::object(), log.sink("fast")}));
  // The gate stays shut until the first reply is in, so "fast" must come first although it was
  // sent second. Both commands use the workers pool, so this needs a default of at least two
  // workers; with one, "slow" would hold it.
  log.wait_for(1);
  gate.set_value();
  auto replies = log.wait_for(2);
  EXPECT_THAT(replies, ElementsAre(Pair("fast", CommandReply{Outcome::kValue, R"("fast")"}),
                                   Pair("slow", CommandReply{Outcome::kValue, R"("slow")"})));
}

// With one worker only, a blocking-pool command that waits must not hold that worker: the
// status poll still answers at once.
TEST_F(CommandLayerTest, SlowModelListDoesNotHoldUpStatusPolls) {
  std::promise<void> gate;
  auto layer = make_layer(
      {gated_command("models", gate.get_future().share(), "list", CommandPool::kBlocking),
       answering_command("scan_status", Json("status"))},
      {.workers = 1});
  ReplyLog log;
  ASSERT_TRUE(layer->dispatch_command({"models", Json::object(), log.sink("models")}));
  ASSERT_TRUE(layer->dispatch_command({"models", Json::object(), log.sink("models")}));
  ASSERT_TRUE(layer->dispatch_command({"scan_status", Json::object(), log.sink("scan_status")}));
  auto first = log.wait_for(1);
  // Opened before the results are asserted. A failed ASSERT returns at once and destroys the layer
  // while the gate is still shut, and the layer would then wait for bodies that cannot finish.
  gate.set_value();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, "scan_status");
  EXPECT_EQ(log.wait_for(3).size(), 3u);
}

TEST_F(CommandLayerTest, DestructionLetsStartedCallsReply) {
  // Declared outside the block so that it outlives the layer: the sinks write to it while the
  // layer is being destroyed.
  ReplyLog log;
  {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    auto layer = make_layer({gated_command("slow", opened, 1),
                             gated_command("blocking", opened, 2, CommandPool::kBlocking)});
    ASSERT_TRUE(layer->dispatch_command({"slow", Json::object(), log.sink("slow")}));
    ASSERT_TRUE(layer->dispatch_command({"blocking", Json::object(), log.sink("blocking")}));
    // The block ends right after the gate opens, so either call may still be running when the
    // layer's destructor starts. One call is on each pool, and both replies must still arrive.
    gate.set_value();
  }
  EXPECT_EQ(log.wait_for(2).size(), 2u);
}

}  // namespace
}  // namespace brackwen
