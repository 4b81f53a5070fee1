#include "jobs/test_files.h"

#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/owned_folder.h"

namespace brackwen {

static_assert(kOwnTestFileText.size() == 196);
static_assert(kEicarText.size() == 68);

std::filesystem::path test_files_dir() { return temp_dir() / "Brackwen test file"; }

Result<Json> write_test_files() {
  const std::filesystem::path folder = test_files_dir();
  if (auto made = make_owned_folder(folder); !made) return fail(made.error());
  if (auto own = write_in_owned_folder(folder, "brackwen-test-file.txt", kOwnTestFileText); !own) {
    return fail(own.error());
  }
  const Status eicar = write_in_owned_folder(folder, "eicar.com", kEicarText);
  Json files = Json::object();
  files["dir"] = display(folder);
  files["eicar"] = eicar.has_value();
  files["eicar_error"] = eicar ? Json(nullptr) : Json(eicar.error().full_text());
  return files;
}

}  // namespace brackwen
