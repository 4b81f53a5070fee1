#include "jobs/resident_receive_timeout.h"

#include "clamd/resident_client.h"
#include "jobs/stored_seconds.h"

namespace brackwen {
namespace {

StoredSeconds stored_timeout;

}  // namespace

bool set_resident_receive_timeout(std::chrono::seconds timeout) {
  return stored_timeout.store(timeout);
}

std::chrono::seconds resident_receive_timeout() {
  return stored_timeout.value_or(kResidentReceiveTimeout);
}

}  // namespace brackwen
