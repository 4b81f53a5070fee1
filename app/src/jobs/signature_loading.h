// Loading the scan engines of the window application into App.
//
// A load announces itself in App.load_status, builds a fresh engine set from the data folder
// with no lock of App held, swaps the set into App.engines and then stores the final status,
// so a reader that sees "ready" also finds the new set. Loads are serialised through
// App.signature_load: an older load can never replace the engines of a newer one.
#pragma once

#include <chrono>
#include <memory>

#include "state/app.h"

namespace brackwen {

struct ScanEngines;

// True when the set holds anything to scan with: a ClamAV database, a YARA part (even one with
// no rule) or at least one own hash-list digest.
bool engines_hold_something(const ScanEngines& engines);

// Runs one load. A failed load keeps the previous engine set and stores the failed status with
// the full error text (check_data_folder's error when the data folder is not a folder); a load
// that finds nothing clears the set (status no-signatures).
void load_signatures(App& app);

// How long a job that needs the signatures waits for a running load at most.
inline constexpr std::chrono::seconds kSignatureWaitLimit{120};

// Waits while App.load_status reads loading, at most `limit`; returns at once when a load ends.
void wait_while_signatures_load(const App& app,
                                std::chrono::milliseconds limit = kSignatureWaitLimit);

// The body of the start-up thread: load_signatures(), then the reference is released.
void load_signatures_entry(std::shared_ptr<App> app);

}  // namespace brackwen
