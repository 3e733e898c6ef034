// Writing all of a buffer to a POSIX file descriptor, for the harness and
// the POSIX fake fetcher alike.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

namespace fake {

// False when a write fails or writes nothing; EINTR is retried.
inline bool write_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace fake
