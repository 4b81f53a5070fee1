#include "platform/local_disks.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <map>
#include <string>

namespace brackwen {
namespace {

// Mounts of a desktop system: which count as its local disks, by what they are mounted from and
// where. The sources' device numbers and removable flags are the table's own.
TEST(LocalDisksTest, CountsLocalBlockDevicesAndTheRootOnly) {
  struct Case {
    std::string line;
    bool local;
  };
  const Case cases[] = {
      {"28 1 0:30 / / rw - overlay overlay rw", true},  // the root, whatever its kind
      {"29 28 8:2 / /home rw - ext4 /dev/sda2 rw", true},
      {"30 28 0:45 /@data /data rw - btrfs /dev/sda3 rw", true},
      {"31 28 8:33 / /mnt/usb\\040stick rw - vfat /dev/sdc1 rw", false},  // removable disk
      {"32 28 8:17 / /media/u/CARD rw - exfat /dev/sdb1 rw", false},      // where media go
      {"33 28 8:18 / /run/media/u/DISK rw - ext4 /dev/sdb2 rw", false},
      {"34 28 0:50 / /mnt/share rw - nfs4 server:/export rw", false},
      {"35 28 0:51 / /mnt/ssh rw - fuse.sshfs u@host: rw", false},
      {"36 28 0:21 / /proc rw - proc proc rw", false},
      {"37 28 0:25 / /tmp rw shared:5 - tmpfs tmpfs rw", false},
      {"38 28 0:26 / /srv/chroot/proc rw - proc proc rw", false},
      {"a broken line", false},
  };
  const std::map<std::string, uint64_t> block_devices = {{"/dev/sda2", makedev(8, 2)},
                                                         {"/dev/sda3", makedev(8, 3)},
                                                         {"/dev/sdc1", makedev(8, 33)},
                                                         {"/dev/sdb1", makedev(8, 17)},
                                                         {"/dev/sdb2", makedev(8, 18)}};
  const auto block_device = [&](const std::string& source) -> std::optional<uint64_t> {
    const auto found = block_devices.find(source);
    if (found == block_devices.end()) return std::nullopt;
    return found->second;
  };
  const auto removable = [](uint64_t device) { return device == makedev(8, 33); };
  std::string table;
  for (const Case& c : cases) table += c.line + "\n";
  const LocalDisks disks = LocalDisks::from_mount_table(table, block_device, removable);
  const uint64_t devices[] = {makedev(0, 30), makedev(8, 2),  makedev(0, 45), makedev(8, 33),
                              makedev(8, 17), makedev(8, 18), makedev(0, 50), makedev(0, 51),
                              makedev(0, 21), makedev(0, 25), makedev(0, 26)};
  for (std::size_t i = 0; i < std::size(devices); ++i) {
    EXPECT_EQ(disks.holds(devices[i]), cases[i].local) << cases[i].line;
  }
}

}  // namespace
}  // namespace brackwen
