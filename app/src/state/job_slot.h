// JobSlot: the one-at-a-time slot of a kind of background job, and the failure its last job left.
//
// Every job kind (the scan, the update, the local-model work) takes its slot with claim() before
// its thread starts and gives it back with release() as its last act, or at once when the thread
// cannot be created; the update and local-model jobs catch what their work throws and release
// the slot with it as the failure. The failure stays in the slot, where the status readers look,
// until the next claim. (The folder watch keeps no such slot: a new watch displaces the running
// one instead of being refused.)
//
// Thread-compatible: a slot lives inside a guarded field of App and every call is made under that
// field's lock, so that taking the slot and resetting what the job shows happen in one step.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace brackwen {

class JobSlot {
 public:
  // Takes the slot for the job `what` (shown while it runs) and clears the last job's failure.
  // While a job holds the slot, fails with `refusal`, in which `{}` stands for the running job's
  // text, changing nothing.
  Status claim(std::string what, std::string_view refusal) {
    if (job_) return fail(Error(fmt::format(fmt::runtime(refusal), *job_)));
    job_ = std::move(what);
    error_.reset();
    return {};
  }

  // Gives the slot back; a failed outcome is kept as the job's failure, message and causes.
  void release(const Status& outcome) {
    job_.reset();
    if (!outcome) error_ = outcome.error().full_text();
  }

  bool running() const { return job_.has_value(); }

  // The running job's text; none while the slot is free.
  const std::optional<std::string>& job() const { return job_; }

  // The last job's failure; none when it succeeded, or while a job runs.
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::optional<std::string> job_;
  std::optional<std::string> error_;
};

}  // namespace brackwen
