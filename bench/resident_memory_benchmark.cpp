// The memory the resident program keeps once its signatures are loaded, after a start that built
// the signature index and after a start that mapped it.
//
// Uses the full-scale generated ClamAV database of scan_benchmark (under $BRACKWEN_BENCH_DIR,
// default /tmp/brackwen-scan-bench: `home/db/clamav`; run scan_benchmark once first), linked into
// a data folder of its own. For each start, a brackwen-test-shell runs on that folder with a
// stand-in updater (BRACKWEN_FRESHCLAM) that changes nothing, and the rule step asks a closed
// loopback port, so nothing leaves the machine and the start-up update loads nothing. Once the
// overview says the signatures are ready and the start-up update is over, the shell is left idle
// for two seconds; then its resident memory (VmRSS), the private part of it (RssAnon) and its
// peak (VmHWM) are read. The start that builds the index runs first (the index folder emptied),
// then the start from that index, then a start from the index whose start-up update adds a small
// database file and says so (asked for once the first load is ready), so that the running
// program loads again and builds a new index.
// Each figure is printed with its ratio to the start from the index, with the load average.
// Target: at most 1.2 times, resident and private, after either build.
// Arguments (optional): the test shell (default: beside this benchmark).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "linked_database.h"
#include "load_average.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "test_shell_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace brackwen;
using brackwen::bench::invoke;
using brackwen::bench::link_database;
using brackwen::bench::RunningShell;
using brackwen::bench::start_shell;
using brackwen::bench::status_mib;

using brackwen::bench::load_average;

struct Idle {
  double resident_mib = 0;
  double private_mib = 0;
  double peak_mib = 0;
  double ready_seconds = 0;
  std::string index;  // how the index served the load, as the overview says it
};

// Whether the overview says the signatures are ready, and the start-up update is over.
bool settled(uint16_t port, std::string& index) {
  const std::optional<std::string> overview = invoke(port, "overview");
  const std::optional<std::string> update = invoke(port, "update_status");
  if (!overview || !update) return false;
  auto load = parse_json(*overview);
  auto status = parse_json(*update);
  if (!load || !load->is_object() || !status || !status->is_object()) return false;
  const Json& state = (*load)["load"];
  if (!state.is_object() || state["state"] != "ready") return false;
  if (state["index"].is_string()) index = state["index"].get<std::string>();
  return (*status)["running"] == false && !(*status)["lines"].empty();
}

// Starts the shell and waits until its signatures are ready and no update runs; with `update`,
// then asks for an update and waits until it is over and the signatures were loaded again.
std::optional<Idle> measure_start(const fs::path& shell, const fs::path& home,
                                  const fs::path& updater, bool update) {
  // Every start then runs the same start-up update, the updater's as well as the rule step.
  fs::remove(home / "engine" / "last-update.json");
  const auto started = Clock::now();
  std::optional<RunningShell> running =
      start_shell(shell, {"--rules-releases-url", "http://127.0.0.1:9/latest"},
                  {{"BRACKWEN_HOME", home.string()}, {"BRACKWEN_FRESHCLAM", updater.string()}});
  if (!running) return std::nullopt;
  ChildProcess* child = &running->child;
  const std::optional<uint16_t> port = running->port;
  Idle idle;
  auto wait_until_settled = [&] {
    while (port && Clock::now() - started < 10min) {
      if (settled(*port, idle.index)) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  bool ready = wait_until_settled();
  if (ready && update) {
    const std::string before = idle.index;
    ready = invoke(*port, "update_start").has_value();
    while (ready && (!wait_until_settled() || idle.index == before)) {
      ready = Clock::now() - started < 10min;
      std::this_thread::sleep_for(200ms);
    }
  }
  idle.ready_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (ready) {
    std::this_thread::sleep_for(2s);
    idle.resident_mib = status_mib(child->pid(), "VmRSS:");
    idle.private_mib = status_mib(child->pid(), "RssAnon:");
    idle.peak_mib = status_mib(child->pid(), "VmHWM:");
  }
  ignore_error(child->kill_tree(), "the daemon may have ended already");
  ignore_error(child->wait(), "only collected");
  if (!ready) return std::nullopt;
  return idle;
}

void print_idle(std::string_view label, const Idle& idle, const Idle& from_index) {
  fmt::print(
      "{:<30} resident {:5.0f} MiB ({:4.2f}x), private {:5.0f} MiB ({:4.2f}x), peak {:5.0f} MiB "
      "({:4.2f}x), ready after {:5.1f} s; index {}; load {}\n",
      label, idle.resident_mib, idle.resident_mib / from_index.resident_mib, idle.private_mib,
      idle.private_mib / from_index.private_mib, idle.peak_mib, idle.peak_mib / from_index.peak_mib,
      idle.ready_seconds, idle.index, load_average());
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path shell = brackwen::bench::test_shell_program(argc, argv);
  const fs::path base =
      brackwen::env_var_nonempty("BRACKWEN_BENCH_DIR").value_or("/tmp/brackwen-scan-bench");
  const fs::path db = base / "home" / "db" / "clamav";
  if (!fs::is_directory(db)) {
    fmt::print(stderr, "no database under {}: run scan_benchmark once first\n", base.string());
    return 1;
  }
  const fs::path home = base / "resident-home";
  link_database(db, home / "db" / "clamav");
  const fs::path updater = base / "idle-freshclam";
  std::ofstream(updater) << "#!/bin/sh\nexit 0\n";
  fs::permissions(updater, fs::perms::owner_all);

  // An update that changes the databases: one more signature file, reported as updated.
  const fs::path added = home / "db" / "clamav" / "added.hdb";
  const fs::path updating = base / "updating-freshclam";
  std::ofstream(updating) << fmt::format(
      "#!/bin/sh\necho '44d88612fea8a8f36de82e1278abb02f:68:Bench.Added' > '{}'\n"
      "echo 'added.hdb updated (version: 1, sigs: 1, f-level: 90, builder: bench)'\nexit 0\n",
      added.string());
  fs::permissions(updating, fs::perms::owner_all);

  fs::remove(added);
  fs::remove_all(home / "db" / "index");
  const std::optional<Idle> built = measure_start(shell, home, updater, false);
  const std::optional<Idle> mapped = measure_start(shell, home, updater, false);
  const std::optional<Idle> rebuilt = measure_start(shell, home, updating, true);
  fs::remove(added);
  if (!built || !mapped || !rebuilt) {
    fmt::print(stderr, "the shell did not get its signatures ready\n");
    return 1;
  }
  print_idle("start from the index", *mapped, *mapped);
  print_idle("start that built the index", *built, *mapped);
  print_idle("update that rebuilt the index", *rebuilt, *mapped);
  double worst = 0;
  for (const Idle* after_build : {&*built, &*rebuilt}) {
    worst = std::max({worst, after_build->resident_mib / mapped->resident_mib,
                      after_build->private_mib / mapped->private_mib});
  }
  fmt::print("idle after a build / after a start from the index: {:.2f} (target <= 1.20: {})\n",
             worst, worst <= 1.2 ? "met" : "missed");
  return 0;
}
