#include "support/docker_image_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace brindlex::test {

DockerImageLock::DockerImageLock(Mode mode) {
  // Read-only is enough for flock, so a lock file another user created serves as well.
  fd_ = ::open(kDockerImageLockPath, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0)
    throw std::runtime_error(std::string("cannot open ") + kDockerImageLockPath + ": " + std::strerror(errno));
  const int op = mode == Mode::Exclusive ? LOCK_EX : LOCK_SH;
  int rc;
  while ((rc = ::flock(fd_, op)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int err = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("cannot lock ") + kDockerImageLockPath + ": " + std::strerror(err));
  }
}

DockerImageLock::~DockerImageLock() { ::close(fd_); }

}  // namespace brindlex::test
