#include "ai/runtime_pid_file.h"

#include "base/json.h"
#include "base/record_reader.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/process.h"

namespace brackwen {

Status write_runtime_pid_file(const std::filesystem::path& path, uint32_t pid) {
  auto identity = process_identity(pid);
  if (!identity) return fail(identity.error());
  Json record = Json::object();
  record["pid"] = pid;
  record["start_time"] = identity->start_time;
  record["boot_id"] = identity->boot_id;
  return write_file(path, to_pretty_json(record) + "\n");
}

Result<RuntimePidRecord> read_runtime_pid_file(const std::filesystem::path& path) {
  auto text = read_data_file(path);
  if (!text) return fail(text.error().wrap("no pid file; was it started with `ai start`?"));
  const auto not_ours = [&](const Error& cause) {
    return fail(cause.wrap("{} is not a pid file of this program", display(path)));
  };
  auto json = parse_json(*text);
  if (!json) return not_ours(json.error());
  auto reader = RecordReader::open(*json, {"pid", "start_time", "boot_id"});
  if (!reader) return not_ours(reader.error());
  auto pid = reader->u64("pid");
  if (!pid) return not_ours(pid.error());
  if (*pid > UINT32_MAX) return not_ours(Error(fmt::format("{} is no process id", *pid)));
  auto start_time = reader->u64("start_time");
  if (!start_time) return not_ours(start_time.error());
  auto boot_id = reader->text("boot_id");
  if (!boot_id) return not_ours(boot_id.error());
  return RuntimePidRecord{.pid = static_cast<uint32_t>(*pid),
                          .start_time = *start_time,
                          .boot_id = *std::move(boot_id)};
}

RecordedProcessCheck check_recorded_process(const RuntimePidRecord& record) {
  auto identity = process_identity(record.pid);
  if (!identity) return {RecordedProcess::kGone, "it is no longer running"};
  if (identity->start_time != record.start_time || identity->boot_id != record.boot_id) {
    return {RecordedProcess::kStranger,
            fmt::format("it is another process ({}) that has taken its id", identity->name)};
  }
  if (identity->ended) return {RecordedProcess::kGone, "it is no longer running"};
  if (!identity->same_user) return {RecordedProcess::kStranger, "it runs as another user"};
  return {RecordedProcess::kRunning, ""};
}

}  // namespace brackwen
