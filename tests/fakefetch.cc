// A stand-in for the news fetcher, driven by "fetch.plan" in the working
// directory. Line k of the plan says what call k does; a call without a line
// (or without a plan) only records itself. Every call appends one line to
// "fetch.log": its number, every argument and the exchange file's bytes as it
// found them, all hex-encoded so argument boundaries and odd bytes survive.
//
// Plan actions, blank-separated, run in order:
//   ex=HEX            write the exchange file anew with these bytes (ex= empties it)
//   rmex              delete the exchange file
//   gen=NAME:SIZE     create file NAME (hex) with SIZE pattern bytes
//   put=NAME:HEX      create file NAME (hex) with exactly these bytes
//   out=HEX           write these bytes to standard output
//   sleep=MS          pause
//   await=NAME:MS     wait until file NAME (hex) exists, at most MS milliseconds
//   exit=N            end with status N
//   signal=N          end killed by signal N (after the log line is written)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakefetch_plan.h"
#include "tests/write_all.h"

namespace {

// The fetcher's file and process operations on this system.
struct Posix {
  static constexpr const char* kOwnVerb = "signal";
  int die_by = 0;  // the signal that is to end this call

  bool read(const std::string& name, std::string& out) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
  }
  bool write(const std::string& name, const std::string& bytes) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool written = fake::write_all(fd, bytes);
    return ::close(fd) == 0 && written;
  }
  void append(const std::string& name, const std::string& bytes) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      (void)!::write(fd, bytes.data(), bytes.size());
      ::close(fd);
    }
  }
  bool remove(const std::string& name) { return ::unlink(name.c_str()) == 0; }
  bool exists(const std::string& name) {
    struct stat st;
    return ::lstat(name.c_str(), &st) == 0;
  }
  bool out(const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    return true;
  }
  void sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  bool own(const fake::Action& a, int&) {
    if (a.verb != kOwnVerb) return false;
    die_by = std::stoi(a.arg);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Posix sys;
  const int status = fake::fetch(sys, std::vector<std::string>(argv, argv + argc), "");
  // After the log line is written, so that the call is on record.
  if (sys.die_by) {
    ::signal(sys.die_by, SIG_DFL);
    ::raise(sys.die_by);
  }
  return status;
}
