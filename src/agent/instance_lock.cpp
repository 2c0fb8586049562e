#include "agent/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace quillvex::agent {

std::string lockPathFor(const std::string& socketPath) {
  return socketPath + ".lock";
}

base::Result<base::UniqueFd> lockInstance(const std::string& lockPath) {
  base::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::fail(base::wrap("lock " + lockPath, base::Error::sys("open", errno)));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) return base::UniqueFd();
    return base::fail(base::wrap("lock " + lockPath, base::Error::sys("flock", err)));
  }
}

base::Result<> adoptInstanceLock(int fd) {
  if (fd < 0) return base::fail(base::Error::sys("flock", EBADF));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return base::fail(base::Error::sys("flock", errno));
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return base::fail(base::Error::sys("fcntl", errno));
  return {};
}

}  // namespace quillvex::agent
