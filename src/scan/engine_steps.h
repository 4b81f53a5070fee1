// The engine steps: every engine of a ScanEngines set is one step, and the steps run over the
// bytes of one file in one declared order (engine_steps.cpp): the ClamAV allow list, the own hash
// lists, the built-in test-file digest, the ClamAV file hashes, PE section hashes, body
// signatures, then the YARA rules. An allow-list hit ends the run. A new engine is one member
// of ScanEngines and one step in that list.
//
// How the bytes were read (whole, or in pieces) is the caller's business: the steps see them
// through a ByteSource, with their digests computed and the body signatures' matches on request.
//
// Stateless: any number of threads may run the steps at once over one shared engine set; the
// StepInput of a run belongs to the calling thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/byte_source.h"
#include "base/error.h"
#include "report/detection.h"
#include "scan/file_digests.h"
#include "scan/scan_engines.h"
#include "yara/yara_engine.h"

namespace brackwen {

struct ScanOutcome {
  std::vector<Detection> detections;       // in engine order, adjacent repeats removed
  std::optional<std::string> allowlisted;  // "{name} ({source})" of the allow-list entry
  FileDigests digests;
  // "{engine}: {why}" of each step that could not decide ("body signatures: {why}" when the
  // body signatures could not be matched at all, "yara: {why}" when the YARA scan failed), in
  // step order, so that "could not decide" never reads as "nothing found".
  std::vector<std::string> errors;
};

// The names of the body signatures that match the scanned bytes, as match_body_signatures
// gives them. The body step asks at most once, and only when it is reached (never for an
// allow-listed file), so a reader may compute them then or hand over what it computed already.
class BodyMatches {
 public:
  virtual ~BodyMatches() = default;
  virtual Result<std::vector<std::string>> take() = 0;
};

// What the steps read of one file; all borrowed for the run.
struct StepInput {
  ByteSource& bytes;
  const FileDigests& digests;  // of all of `bytes`
  BodyMatches& body;           // asked only when the engine set has a ClamAV database
  // The calling worker's scanner; null: the YARA step is passed over.
  // REQUIRES: bytes.whole() when not null (YARA needs all of the bytes at once).
  YaraScanner* yara = nullptr;
};

// Runs the steps in order over `file` and returns what they found, adjacent repeats removed
// (same engine and name). A step that cannot decide leaves its error in the outcome and the steps
// after it still run.
ScanOutcome run_engine_steps(const ScanEngines& engines, StepInput& file);

}  // namespace brackwen
