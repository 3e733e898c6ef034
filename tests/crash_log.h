// The crash log's records as the test programs write them: those of
// platform/crash_record.h, each in one write with O_APPEND, so that the
// records of a run's processes keep their order.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/crash_record.h"

namespace crashlog {

inline const char* path() {
  const char* p = std::getenv("TOLVERA_CRASH_LOG");
  return p && *p ? p : nullptr;
}

inline std::string key(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "?";
  return crash_record::key(st.st_dev, st.st_ino);
}

inline void record(const std::string& rec) {
  const char* p = path();
  if (!p) return;
  int fd = ::open(p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!::write(fd, rec.data(), rec.size());
  ::close(fd);
}

}  // namespace crashlog
