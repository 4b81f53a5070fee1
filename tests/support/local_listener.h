// Local-socket listeners for tests: one of this process, and one of another user.
#pragma once

#include <filesystem>

#include "support/temp_dir.h"

namespace brackwen::testing {

// A socket listening at `path` (whatever stood there removed first); -1 when it cannot be made.
// Uses only system calls, so a child forked from a process with threads may call it.
int bind_local_listener(const std::filesystem::path& path);

// Tries to connect to the local socket at `path` from a child process running as the user
// "nobody": 0 when it connected, else the connect's errno; -1 when this process is not root or
// the child could not be made.
int connect_as_nobody(const std::filesystem::path& path);

// A listener on a local socket held by the user "nobody", in a child process; needs root.
class ForeignLocalListener {
 public:
  ForeignLocalListener();
  ForeignLocalListener(const ForeignLocalListener&) = delete;
  ForeignLocalListener& operator=(const ForeignLocalListener&) = delete;
  ~ForeignLocalListener();
  // Empty when the listener could not be set up.
  const std::filesystem::path& socket() const { return socket_; }

 private:
  TempDir dir_;
  std::filesystem::path socket_;
  int child_ = -1;
};

}  // namespace brackwen::testing
