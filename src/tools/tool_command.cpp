/*
 * Points a child command at a tool and at the certificates shipped beside it.
 */
#include "tools/tool_command.h"

#include <system_error>

namespace brackwen {

void prepare_tool_command(ProcessCommand& command, const std::filesystem::path& tool_path) {
  command.program = tool_path;
  // For a bare name, "certs" would be looked up in the current folder.
  if (!tool_path.has_parent_path()) return;
  const std::filesystem::path certs = tool_path.parent_path() / "certs";
  std::error_code error;
  if (std::filesystem::is_directory(certs, error)) {
    command.environment.emplace_back("CVD_CERTS_DIR", certs.string());
  }
}

}  // namespace brackwen
