// Refreshing the ClamAV databases with the external updater, freshclam.
//
// run_freshclam() finds the updater, writes its private configuration, runs it with standard
// input from the null device and standard output and standard error read at the same time (the
// error output on a thread of its own, so a chatty error stream never blocks the updater), hands
// each standard-output line to the caller's sink as it arrives and the error-output lines after
// the updater has ended, classifies the run and records it in engine/last-update.json.
//
// A run is bounded in time and in memory, whatever the updater does: one that has not ended
// within its time limit is ended with its whole process group and recorded as failed, and of
// its output only a bounded part is kept (each line cut to kLogLineBytes, the error output to
// its recent lines and the ERROR and WARNING lines that fit, see updater_outcome.h).
//
// Thread-safe, but meant for one run at a time per data folder (the update job's slot).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "update/last_update.h"

namespace brackwen {

// How long the updater may run. A first download of the ClamAV databases (main, daily and
// bytecode) is some 200 MB, which a line of 1 Mbit/s brings in under half an hour; an hour
// leaves room for a slower line and for the updater's own retries, and still gives the update
// slot back long before the next automatic update, six hours later.
inline constexpr std::chrono::seconds kUpdaterTimeLimit = std::chrono::hours(1);

// Receives each line of the updater's output for the update log. Called on the caller's thread.
using UpdateLineSink = std::function<void(std::string_view)>;

// Runs the updater, found by find_tool() in the engine folders `tool_dirs`, for the data
// folder's ClamAV databases (db/clamav) and returns the record it wrote to last-update.json. Never
// fails: no updater found ("the signature updater (freshclam) was not found in the app"), a
// configuration that cannot be written, a start or a wait that fails all give the outcome "failed"
// with the error's full text as summary; an updater still running after `time_limit` gives "failed"
// with the summary "the updater took longer than {} s and was stopped". A record that cannot be
// written is still returned, and the failure is the last line handed to `sink`: "the update could
// not be recorded in {path}: {error}".
LastUpdate run_freshclam(const std::filesystem::path& data_home,
                         std::span<const std::filesystem::path> tool_dirs,
                         const UpdateLineSink& sink,
                         std::chrono::seconds time_limit = kUpdaterTimeLimit);

}  // namespace brackwen
