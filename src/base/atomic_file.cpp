/*
 * Replaces a file through a temporary sibling that is synced and then renamed, so the target name
 * holds either the old content or the complete new one. A failure while filling the temporary file
 * or renaming it unlinks that file and returns the system's message. Reading collects chunks until
 * end of file.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <string>

#include "base/random.hpp"

namespace brindlex {
namespace {

// A 32-bit random number: temporary names keep their decimal form.
std::uint32_t random_number() {
  std::uint32_t n = 0;
  random_bytes({reinterpret_cast<unsigned char*>(&n), sizeof n});
  return n;
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view content, mode_t mode) {
  // A bare name such as "a.json" has no parent, so the current directory is used; staying in the
  // target's directory keeps the rename within one directory.
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string tmp;
  int fd = -1;
  // O_EXCL refuses an existing name, so a collision draws a new number, up to 16 times; any other
  // error ends the attempt at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = (dir / ("." + target.filename().string() + ".tmp-" + std::to_string(random_number()))).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return fail(std::strerror(errno));
  }
  if (fd < 0) return fail(std::strerror(EEXIST));
  // The umask may have narrowed the mode further; never let it widen, and keep the asked mode exact.
  if (::fchmod(fd, mode) != 0) {
    // errno is saved first because close and unlink may overwrite it.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::strerror(e));
  }
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(std::strerror(e));
    }
    // A write may take fewer bytes than asked, so the next one continues after those accepted.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(std::strerror(e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(std::strerror(e));
  }
  return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace brindlex
