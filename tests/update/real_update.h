// The real update of the shared data, driven through fakes: a loopback releases server with the
// real 2024 rule package, and a fake updater that installs a real signed container (its test.hdb
// knows the EICAR file) and says so.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/digest.h"
#include "platform/files.h"
#include "support/fake_updater.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace brackwen::testing {

struct RealUpdate {
  LoopbackHttpServer releases;
  TempDir tools;
  std::filesystem::path updater;
};

// The shared data folder the real update takes its files from.
inline std::filesystem::path shared_data_dir() { return BRACKWEN_SHARED_DATA_DIR; }

// The fakes; none when the shared data folder is absent.
inline std::unique_ptr<RealUpdate> real_update() {
  const std::filesystem::path data = shared_data_dir();
  const std::filesystem::path container = data / "clamav-signed-containers" / "test-6.cvd";
  const std::filesystem::path package = data / "yara-forge-core-2024" / "yara-forge-rules-core.zip";
  if (!std::filesystem::exists(container) || !std::filesystem::exists(package)) return nullptr;
  auto update = std::make_unique<RealUpdate>();
  const std::string zip = *read_file(package);
  update->releases.set_reply("/package.zip", FakeReply::with_body(zip));
  update->releases.set_reply(
      "/latest", FakeReply::with_body(fmt::format(
                     R"({{"tag_name":"v20241103","assets":[{{"name":"yara-forge-rules-core.zip",)"
                     R"("digest":"sha256:{}","browser_download_url":"{}"}}]}})",
                     sha256_hex(zip), update->releases.url("/package.zip"))));
  update->updater =
      write_fake_updater(update->tools,
                         "db=$(sed -n 's/^DatabaseDirectory //p' \"${1#--config-file=}\")\n"
                         "cp '" +
                             container.string() +
                             "' \"$db/\"\n"
                             "echo 'test-6.cvd updated (version: 6)'\n");
  return update;
}

}  // namespace brackwen::testing
