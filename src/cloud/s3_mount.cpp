#include "cloud/s3_mount.hpp"

#include <fmt/format.h>

#include "base/shell_escape.hpp"

namespace brindlex {

// An empty mount point lists fine too, so the check also asks whether something is mounted
// there: otherwise a missing rclone or a mount that never came up would be reported as mounted.
// An earlier mount goes first, through fuse3's fusermount3 (all that fuse3 installs) or else the
// older fusermount: left in place, rclone refuses to mount over it and the check finds the old
// bucket mounted.
std::string s3_mount_command(std::string_view region, std::string_view remote_spec) {
  return fmt::format(
      "sudo apt-get install -y -qq fuse3 >/dev/null 2>&1 || true; grep -qxF 'user_allow_other' /etc/fuse.conf "
      "2>/dev/null || echo 'user_allow_other' | sudo tee -a /etc/fuse.conf >/dev/null; mkdir -p '{0}'; "
      "fusermount3 -u '{0}' >/dev/null 2>&1 || fusermount -u '{0}' >/dev/null 2>&1 || true; rclone mount {1} "
      "'{0}' --read-only --allow-other --daemon --dir-cache-time 10s --vfs-cache-mode minimal "
      ">/tmp/brindlex-rclone-mount.log 2>&1; sleep 3; if mountpoint -q '{0}' && ls '{0}' >/dev/null 2>&1; then "
      "echo MOUNT_OK; else echo MOUNT_FAIL; cat /tmp/brindlex-rclone-mount.log; fi",
      kS3MountDir, quote_word(fmt::format(":s3,provider=AWS,env_auth=true,region={}:{}", region, remote_spec)));
}

bool s3_mount_succeeded(std::string_view output) { return output.find("MOUNT_OK") != std::string_view::npos; }

}  // namespace brindlex
