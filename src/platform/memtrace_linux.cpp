/*
 * Writes one line with this process's resident size, which it gets by running ps on its own
 * process id.
 */
#include <fmt/format.h>

#include <cstdio>

#include "base/decimal.h"
#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/memtrace.h"
#include "platform/process.h"

namespace brackwen {
namespace {

// The resident size in KiB that ps reports for this process, or 0.
uint64_t resident_kib() {
  ProcessCommand command;
  command.program = "ps";
  command.search_path = true;
  // The empty title in "rss=" suppresses the header, so the output is the number alone.
  command.arguments = {"-o", "rss=", "-p", std::to_string(current_process_id())};
  auto run = run_captured(std::move(command), std::chrono::seconds(10));
  if (!run) return 0;
  return parse_decimal_u64(trim_unicode_space(run->output)).value_or(0);
}

}  // namespace

void memtrace(std::string_view label) {
  if (!env_var("BRACKWEN_MEMTRACE").has_value()) return;
  // Whole division rounds down: 2047 KiB prints as 1.
  const std::string line = fmt::format("\tmemtrace {}: rss {} MB\n", label, resident_kib() / 1024);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace brackwen
