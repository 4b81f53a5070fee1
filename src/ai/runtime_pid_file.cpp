/*
 * Saves what process_identity() tells about a process and later compares that record with a fresh
 * reading for the same id. One field table serves both writing and reading, which keeps the two in
 * step. The check depends on the start time and boot id being stored exactly as the system gave
 * them.
 */
#include "ai/runtime_pid_file.h"

#include "base/json.h"
#include "base/record_fields.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/process.h"

namespace brackwen {
namespace {

struct ProcessIdCodec {
  using Value = uint32_t;
  static Result<uint32_t> read(const Json& value, std::string_view key) {
    auto pid = json_u64(value, key);
    if (!pid) return fail(std::move(pid.error()));
    // Tested before the cast, which would wrap: 4294967295 passes, while 4294967296 would become
    // process id 0.
    if (*pid > UINT32_MAX) return fail("{} is no process id", *pid);
    return static_cast<uint32_t>(*pid);
  }
  static Json write(uint32_t pid) { return pid; }
};

// These keys are the file's format; renaming one makes records already on disk unreadable.
constexpr auto kPidRecordFields =
    record_fields(required<ProcessIdCodec>("pid", &RuntimePidRecord::pid),
                  required("start_time", &RuntimePidRecord::start_time),
                  required("boot_id", &RuntimePidRecord::boot_id));

}  // namespace

Status write_runtime_pid_file(const std::filesystem::path& path, uint32_t pid) {
  // Read before the file is touched, so a failure here leaves an earlier record in place.
  auto identity = process_identity(pid);
  if (!identity) return fail(identity.error());
  const RuntimePidRecord record{
      .pid = pid, .start_time = identity->start_time, .boot_id = identity->boot_id};
  return write_file(path, to_pretty_json(kPidRecordFields.write(record)) + "\n");
}

Result<RuntimePidRecord> read_runtime_pid_file(const std::filesystem::path& path) {
  auto text = read_data_file(path);
  if (!text) return fail(text.error().wrap("no pid file; was it started with `ai start`?"));
  const auto not_ours = [&](const Error& cause) {
    return fail(cause.wrap("{} is not a pid file of this program", display(path)));
  };
  auto json = parse_json(*text);
  if (!json) return not_ours(json.error());
  auto record = kPidRecordFields.read(*json);
  if (!record) return not_ours(record.error());
  return record;
}

RecordedProcessCheck check_recorded_process(const RuntimePidRecord& record) {
  auto identity = process_identity(record.pid);
  if (!identity) return {RecordedProcess::kGone, "it is no longer running"};
  // Compared before `ended` and `same_user`, which say something about the recorded process only
  // once the identity matches. If the record holds start time 900 and the id now shows 950, the
  // result is kStranger even when that other process has ended; kGone would let stop_runtime
  // delete the pid file.
  if (identity->start_time != record.start_time || identity->boot_id != record.boot_id) {
    return {RecordedProcess::kStranger,
            fmt::format("it is another process ({}) that has taken its id", identity->name)};
  }
  // An ended process can still have an identity, for instance until its parent collects it.
  if (identity->ended) return {RecordedProcess::kGone, "it is no longer running"};
  if (!identity->same_user) return {RecordedProcess::kStranger, "it runs as another user"};
  return {RecordedProcess::kRunning, ""};
}

}  // namespace brackwen
