// The local disks of the running system: the file systems a scan of the whole system keeps to.
//
// A file system counts when it is mounted from a block device that is not removable and not
// mounted where removable media are (/media, /run/media), or when it is mounted at the root of
// the system (whatever its kind, so that a system running from a memory or overlay file system
// is still scanned). Network, user-space (FUSE without a block device) and pseudo file systems
// (proc, sysfs, tmpfs, devtmpfs, ...) never count: they have no block device. The mounts are
// read from the system's table of this process's mounts when the set is made.
//
// Plain values; thread-safe once made.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen {

class LocalDisks {
 public:
  // The local disks among the mounts of this process now. An unreadable mount table leaves
  // only the root of the system's file system.
  static LocalDisks of_running_system();

  // The local disks among the mounts of `mount_table` (in the form of /proc/self/mountinfo),
  // where `block_device` gives the device number of a mount source that is a block device and
  // `removable` tells whether such a device is removable.
  static LocalDisks from_mount_table(
      std::string_view mount_table,
      const std::function<std::optional<uint64_t>(const std::string&)>& block_device,
      const std::function<bool(uint64_t)>& removable);

  // Whether the file system whose device number (as a file on it reports it) is `device` is one
  // of the local disks.
  bool holds(uint64_t device) const;

 private:
  std::vector<uint64_t> devices_;
};

}  // namespace brackwen
