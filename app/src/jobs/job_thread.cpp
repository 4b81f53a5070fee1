#include "jobs/job_thread.h"

#include <system_error>
#include <thread>

#include "platform/os_error.h"

namespace brackwen {

Status start_job_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    return fail(os_error(error.code().value()));
  }
  return {};
}

}  // namespace brackwen
