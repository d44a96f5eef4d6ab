#pragma once
// The S3 mount of the cloud machine: its bucket (or a prefix inside it) mounted read-only by
// rclone over FUSE, with the machine's instance role as the only credentials. mount_s3_bucket
// and the input editor's save both mount through it.
#include <string>
#include <string_view>

namespace brindlex {

// Where the bucket is mounted on the cloud machine.
inline constexpr std::string_view kS3MountDir = "/home/ubuntu/s3input";

// The command that mounts `remote_spec` ("bucket" or "bucket/prefix") of `region` at kS3MountDir,
// taking down whatever was mounted there first, and prints "MOUNT_OK" or "MOUNT_FAIL" followed by
// rclone's log.
std::string s3_mount_command(std::string_view region, std::string_view remote_spec);

// Whether the command's output says the mount came up.
bool s3_mount_succeeded(std::string_view output);

}  // namespace brindlex
