// Refreshing the ClamAV databases with the external updater, freshclam.
//
// run_freshclam() finds the updater, writes its private configuration, runs it with standard
// output and standard error read at the same time (the error output on a thread of its own, so
// a chatty error stream never blocks the updater), hands each standard-output line to the
// caller's sink as it arrives and the error-output lines after the updater has ended,
// classifies the run and records it in engine/last-update.json. The updater has no time limit:
// a run lasts as long as the updater does.
//
// Thread-safe, but meant for one run at a time per data folder (the update job's slot).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "update/last_update.h"

namespace brackwen {

// Receives each line of the updater's output for the update log. Called on the caller's thread.
using UpdateLineSink = std::function<void(std::string_view)>;

// Runs the updater for the data folder's ClamAV databases (db/clamav) and returns the record
// it wrote to last-update.json. Never fails: no updater found ("the signature updater
// (freshclam) was not found in the app"), a configuration that cannot be written, a start or a
// wait that fails all give the outcome "failed" with the error's full text as summary. A record
// that cannot be written is still returned.
LastUpdate run_freshclam(const std::filesystem::path& data_home, const UpdateLineSink& sink);

// Reads `pipe` to its end and closes it. Gives the empty text when the bytes are not valid
// UTF-8; a read error ends the reading, keeping what was read when it is valid UTF-8. Never
// fails.
std::string read_pipe_to_string(OutputPipe pipe);

}  // namespace brackwen
