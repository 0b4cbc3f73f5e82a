// Which folders are looked at on a timer: mount-table lines as Linux writes them for the shares clinics use,
// and the f_type values statfs gives for them.
#include "watch_folders/folder_kind.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tarnwick::watch_folders {
namespace {

TEST(FolderKind, MountTableLinesOfSharesAreNetworkAndLocalDisksAreNot) {
  struct Case {
    const char* line;
    const char* point;
    bool network;
  };
  const Case cases[] = {
      {"nas.clinic.lan:/export/scans /mnt/scans nfs4 "
       "rw,relatime,vers=4.2,rsize=1048576,wsize=1048576,namlen=255,hard,proto=tcp,timeo=600,retrans=2,sec=sys,"
       "clientaddr=10.0.0.5,local_lock=none,addr=10.0.0.2 0 0",
       "/mnt/scans", true},
      {"10.0.0.2:/volume1/cbct /media/cbct nfs rw,relatime,vers=3,rsize=131072,wsize=131072 0 0", "/media/cbct", true},
      {"//PACS-01/Export /mnt/pacs\\040export cifs "
       "rw,relatime,vers=3.1.1,cache=strict,username=scanner,uid=1000,noforceuid,gid=1000,addr=10.0.0.9,"
       "file_mode=0755,dir_mode=0755,soft,nounix,serverino,mapposix,rsize=4194304,wsize=4194304 0 0",
       "/mnt/pacs export", true},
      {"//server/share /mnt/s smb3 rw,relatime,vers=3.0 0 0", "/mnt/s", true},
      {"gvfsd-fuse /run/user/1000/gvfs fuse.gvfsd-fuse rw,nosuid,nodev,relatime,user_id=1000,group_id=1000 0 0",
       "/run/user/1000/gvfs", true},
      {"scanner@10.0.0.7:/exports /home/dr/remote fuse.sshfs rw,nosuid,nodev,relatime,user_id=1000 0 0",
       "/home/dr/remote", true},
      {"/dev/sdb1 /media/usb fuseblk rw,nosuid,nodev,relatime,user_id=0,group_id=0,allow_other,blksize=4096 0 0",
       "/media/usb", false},
      {"/dev/nvme0n1p2 / ext4 rw,relatime,errors=remount-ro 0 0", "/", false},
      {"/dev/sdc1 /media/dr/EXPORT vfat rw,nosuid,nodev,relatime,uid=1000,fmask=0022,dmask=0022 0 0",
       "/media/dr/EXPORT", false},
      {"tmpfs /tmp tmpfs rw,nosuid,nodev,size=8131336k 0 0", "/tmp", false},
  };
  for (const auto& c : cases) {
    const auto entry = parse_mount_line(c.line);
    ASSERT_TRUE(entry) << c.line;
    EXPECT_EQ(entry->point, c.point) << c.line;
    EXPECT_EQ(is_network_type(entry->type), c.network) << c.line;
  }
  EXPECT_FALSE(parse_mount_line(""));
  EXPECT_FALSE(parse_mount_line("# /etc/fstab: static file system information."));
  EXPECT_FALSE(parse_mount_line("onlyone"));
}

TEST(FolderKind, FileSystemMagicNumbersOfSharesAreNetwork) {
  struct Case {
    std::int64_t f_type;
    bool network;
  };
  const Case cases[] = {
      {0x6969, true},                                 // NFS (v2, v3 and v4 alike)
      {0x517B, true},                                 // smbfs
      {0xFF534D42, true},                             // CIFS
      {static_cast<std::int32_t>(0xFF534D42), true},  // CIFS, as a signed 32-bit f_type gives it
      {0xFE534D42, true},                             // SMB2/3 through the cifs driver
      {0x65735546, true},                             // FUSE: gvfs, sshfs
      {0x01021997, true},                             // 9p (shared folders of virtual machines)
      {0xEF53, false},                                // ext2/3/4
      {0x01021994, false},                            // tmpfs
      {0x58465342, false},                            // XFS
      {0x9123683E, false},                            // Btrfs
      {0x4d44, false},                                // FAT of a USB stick
  };
  for (const auto& c : cases) EXPECT_EQ(is_network_magic(c.f_type), c.network) << std::hex << c.f_type;
}

TEST(FolderKind, TheMountOfAPathIsTheLongestMountPointHoldingIt) {
  const auto table = std::filesystem::temp_directory_path() / ("mounts." + std::to_string(::getpid()));
  std::ofstream(table) << "/dev/vda / ext4 rw 0 0\n"
                          "nas:/scans /mnt/scans nfs4 rw 0 0\n"
                          "/dev/sdb1 /mnt/scans/local ext4 rw 0 0\n"
                          "//pacs/x /mnt/scans2 cifs rw 0 0\n";
  EXPECT_EQ(mount_type_of("/mnt/scans/2025/IM0001", table.string()), "nfs4");
  EXPECT_EQ(mount_type_of("/mnt/scans", table.string()), "nfs4");
  EXPECT_EQ(mount_type_of("/mnt/scans/local/a", table.string()), "ext4");
  EXPECT_EQ(mount_type_of("/mnt/scans2/a", table.string()), "cifs");
  EXPECT_EQ(mount_type_of("/home/dr", table.string()), "ext4");
  std::filesystem::remove(table);
  // This machine's temporary folder is a local disk the kernel watches.
  EXPECT_EQ(kind_of_folder(std::filesystem::temp_directory_path().string()), FolderKind::local);
}

}  // namespace
}  // namespace tarnwick::watch_folders
