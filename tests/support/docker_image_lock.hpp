#pragma once
// The tests share one Docker engine, and "docker image prune" removes every dangling image on it:
// the layers of a build still in progress elsewhere ("failed to get digest"), and an image that
// another test's "docker rmi" has just untagged, whose deletion then fails ("unrecognized image
// ID"). So whatever prunes holds this machine-wide lock exclusively, and building or removing an
// image, where a prune must not cut in, holds it shared. Shell commands take the same lock with
// flock -s / -x on kDockerImageLockPath.
//
// Never hold a shared and an exclusive lock at once in one process: the second waits forever.
namespace brindlex::test {

inline constexpr const char* kDockerImageLockPath = "/tmp/brindlex-docker-images.lock";

class DockerImageLock {
 public:
  enum class Mode { Shared, Exclusive };
  // Waits until the lock is held; throws std::runtime_error when the lock file cannot be used.
  explicit DockerImageLock(Mode mode);
  ~DockerImageLock();
  DockerImageLock(const DockerImageLock&) = delete;
  DockerImageLock& operator=(const DockerImageLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace brindlex::test
