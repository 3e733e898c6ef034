// The crash log's records as the test programs write them: the same form as
// the platform layer's seam writes (see platform/fault_seam.h), one record
// per write with O_APPEND, so that the records of a run's processes keep
// their order.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace crashlog {

inline const char* path() {
  const char* p = std::getenv("TOLVERA_CRASH_LOG");
  return p && *p ? p : nullptr;
}

inline std::string hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string key(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "?";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

inline void record(const std::string& line, const std::string& data = "") {
  const char* p = path();
  if (!p) return;
  std::string rec = line + "\n" + data;
  int fd = ::open(p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!::write(fd, rec.data(), rec.size());
  ::close(fd);
}

}  // namespace crashlog
