// How long the scan job's full-engine pass waits for the next bytes of the daemon's reply.
//
// One process-wide value: kResidentReceiveTimeout (600 s), unless the test shell stored a
// shorter one from its --daemon-receive-timeout flag at start-up, before App was built; the
// window program never stores one. The first store wins; reading and storing are thread-safe.
#pragma once

#include <chrono>

namespace brackwen {

// Stores `timeout` (positive) as the receive time-out unless one was stored already. Returns
// true when this call stored it.
bool set_resident_receive_timeout(std::chrono::seconds timeout);

// The stored time-out, else kResidentReceiveTimeout. The scan job passes it to
// resident_multiscan().
std::chrono::seconds resident_receive_timeout();

}  // namespace brackwen
