#pragma once
// The S3 stand-ins of the test host: an sshd of a test's own for the test account whose sessions
// find stand-ins for sudo, apt-get, fusermount3, mountpoint and rclone first on their PATH (there
// is no S3 or FUSE here; the stand-ins log every call and fill the mount point the way a mount
// would), and the lease of the fixed mount point /home/ubuntu/s3input, which tests take in turns.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "support/source_path.hpp"
#include "support/temp_home.hpp"
#include "support/test_host.hpp"

namespace brindlex::test {

namespace fs = std::filesystem;

inline constexpr const char* kS3MountPoint = "/home/ubuntu/s3input";
inline constexpr const char* kS3AccountPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";

inline fs::path stand_in_sources() { return source_path("tests/support/testhost/s3"); }

inline void must(const CommandResult& r, const std::string& what) {
  if (r.status != 0) throw std::runtime_error(what + ": " + r.output);
}

// An sshd of our own for the test account, its sessions' PATH starting with the stand-ins.
class StandInSshd {
 public:
  explicit StandInSshd(const TestHost& host) {
    char tmpl[] = "/tmp/brindlex-s3-sshd-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    bin_ = dir_ / "bin";
    fs::create_directories(bin_);
    for (const auto& entry : fs::directory_iterator(stand_in_sources())) fs::copy_file(entry.path(), bin_ / entry.path().filename());
    must(run_local("chmod 0755 " + quote_word(dir_.string()) + " && chown -R " + quote_word(host.user()) + ": " + quote_word(bin_.string()) +
                         " && ssh-keygen -q -t ed25519 -N '' -f " + quote_word((dir_ / "host_key").string()) + " 2>&1"),
         "stand-in set-up");
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 40 && port_ == 0; ++attempt) {
      const auto port = static_cast<std::uint16_t>(20000 + rng() % 40000);
      write_config(host, port);
      auto r = host.run_sshd(dir_ / "sshd_config", dir_ / "sshd.log", dir_ / "sshd.pid");
      if (r.status == 0) port_ = port;
      else if (r.status != 2) throw std::runtime_error("stand-in sshd did not start: " + r.output);
    }
    if (port_ == 0) throw std::runtime_error("stand-in sshd did not start");
  }
  ~StandInSshd() {
    std::string pid = read_file(dir_ / "sshd.pid");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) {
      // The per-connection processes are the listener's children.
      run_local("for c in $(ps -o pid= --ppid " + pid + "); do kill -TERM $c; done; kill -TERM " + pid +
                      " 2>/dev/null; for i in $(seq 50); do kill -0 " + pid + " 2>/dev/null || break; sleep 0.1; done");
    }
    run_local("rm -rf " + quote_word(dir_.string()));
  }

  std::uint16_t port() const { return port_; }
  const fs::path& bin() const { return bin_; }
  std::string calls() const { return fs::exists(bin_ / "calls.log") ? read_file(bin_ / "calls.log") : ""; }
  void clear_calls() const { fs::remove(bin_ / "calls.log"); }

 private:
  void write_config(const TestHost& host, std::uint16_t port) {
    write_file(dir_ / "sshd_config",
                     "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + (dir_ / "host_key").string() +
                         "\nPidFile " + (dir_ / "sshd.pid").string() + "\nAuthorizedKeysFile " + host.home() +
                         "/.ssh/authorized_keys\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                         "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nAllowUsers " +
                         host.user() + "\nPermitRootLogin no\nSetEnv PATH=" + bin_.string() + ":" + kS3AccountPath + "\n");
  }
  fs::path dir_, bin_;
  std::uint16_t port_ = 0;
};

// The mount point is one fixed path on the machine: tests that use it take turns, and
// /home/ubuntu is made for them (owned by the test account) and removed again when it was absent.
class MountPointLease {
 public:
  explicit MountPointLease(const TestHost& host) : host_(host) {
    fd_ = ::open("/tmp/brindlex-s3-mount.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock the mount point");
    created_ = !fs::exists("/home/ubuntu");
    must(host_.run_as_root("mkdir -p /home/ubuntu && chown " + quote_word(host.user()) + ": /home/ubuntu && rm -rf " + kS3MountPoint),
         "mount point set-up");
  }
  ~MountPointLease() {
    host_.run_as_root(created_ ? std::string("rm -rf /home/ubuntu") : std::string("rm -rf ") + kS3MountPoint);
    ::close(fd_);
  }

 private:
  const TestHost& host_;
  int fd_ = -1;
  bool created_ = false;
};

}  // namespace brindlex::test
