#include "commands/test_files.h"

#include <filesystem>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/file_status.h"
#include "platform/owned_folder.h"
#include "platform/user_identity.h"

namespace brackwen {

static_assert(kTestFileContents.size() == 196);

std::string eicar_test_text() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-" +
         "TEST-FILE!$H+H*";
}

namespace {

// The user's own temporary folder: the temporary folder (TMPDIR, else /tmp) joined with
// "brackwen-{effective user id}".
std::filesystem::path user_temp_dir() {
  return temp_dir() / fmt::format("brackwen-{}", effective_user_id());
}

// The test folder: user_temp_dir() joined with "Brackwen test file".
std::filesystem::path test_files_dir() { return user_temp_dir() / "Brackwen test file"; }

constexpr std::string_view kOwnFileName = "brackwen-test-file.txt";
constexpr std::string_view kEicarFileName = "eicar.com";

// A link where a test file goes is no antivirus at work but something put into the folder: it
// is reported as what it is before anything is written. (Writing would replace the link.)
Status refuse_links(const std::filesystem::path& folder) {
  for (const std::string_view name : {kOwnFileName, kEicarFileName}) {
    auto status = file_status(folder / name, /*follow_links=*/false);
    if (status && status->kind == FileKind::kLink) {
      return fail("{} holds a link where {} goes; nothing was written there", display(folder),
                  name);
    }
  }
  return {};
}

}  // namespace

Result<Json> write_test_files() {
  if (auto own = make_user_only_folder(user_temp_dir()); !own) return fail(own.error());
  const std::filesystem::path folder = test_files_dir();
  if (auto made = make_owned_folder(folder); !made) return fail(made.error());
  if (auto linked = refuse_links(folder); !linked) return fail(linked.error());
  if (auto own = write_in_owned_folder(folder, kOwnFileName, kTestFileContents); !own) {
    return fail(own.error());
  }
  const Status eicar = write_in_owned_folder(folder, kEicarFileName, eicar_test_text());
  Json files = Json::object();
  files["dir"] = display(folder);
  files["eicar"] = eicar.has_value();
  files["eicar_error"] = eicar ? Json(nullptr) : Json(eicar.error().full_text());
  return files;
}

}  // namespace brackwen
