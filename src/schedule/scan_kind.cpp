/*
 * Turns scan kinds into their texts and back; parsing compares against the writer's own output, so
 * both directions agree on every spelling.
 */
#include "schedule/scan_kind.h"

namespace brackwen {

std::string_view scan_kind_text(ScanKind kind) {
  switch (kind) {
    case ScanKind::kQuick:
      return "quick";
    case ScanKind::kFull:
      return "full";
    case ScanKind::kFolder:
      return "folder";
  }
  // Reached only by a value outside the enum.
  return "folder";
}

Result<ScanKind> parse_scan_kind(std::string_view text) {
  for (ScanKind kind : {ScanKind::kQuick, ScanKind::kFull, ScanKind::kFolder}) {
    if (text == scan_kind_text(kind)) return kind;
  }
  return fail("unknown scan kind {}", text);
}

}  // namespace brackwen
