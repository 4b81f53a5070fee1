#include "jobs/test_files.h"

#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/owned_folder.h"

namespace brackwen {

static_assert(kTestFileContents.size() == 196);

std::string eicar_test_text() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-" +
         "TEST-FILE!$H+H*";
}

std::filesystem::path test_files_dir() { return temp_dir() / "Brackwen test file"; }

Result<Json> write_test_files() {
  const std::filesystem::path folder = test_files_dir();
  if (auto made = make_owned_folder(folder); !made) return fail(made.error());
  if (auto own = write_in_owned_folder(folder, "brackwen-test-file.txt", kTestFileContents); !own) {
    return fail(own.error());
  }
  const Status eicar = write_in_owned_folder(folder, "eicar.com", eicar_test_text());
  Json files = Json::object();
  files["dir"] = display(folder);
  files["eicar"] = eicar.has_value();
  files["eicar_error"] = eicar ? Json(nullptr) : Json(eicar.error().full_text());
  return files;
}

}  // namespace brackwen
