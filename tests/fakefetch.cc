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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakefetch_plan.h"

namespace {

using fake::Action;
using fake::name_and_rest;

constexpr char kPlan[] = "fetch.plan";
constexpr char kLog[] = "fetch.log";
constexpr char kExchange[] = "group.id";

bool slurp(const char* name, std::string& out) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool write_whole(const std::string& name, const std::string& bytes) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

int g_die_by = 0;  // the signal that is to end this call

bool run(const Action& a, int& status) {
  std::string name, rest, bytes;
  if (a.verb == "ex") return fake::from_hex(a.arg, bytes) && write_whole(kExchange, bytes);
  if (a.verb == "rmex") return ::unlink(kExchange) == 0;
  if (a.verb == "gen") {
    if (!name_and_rest(a.arg, name, rest)) return false;
    return write_whole(name, fake::pattern_bytes(name, std::stoull(rest)));
  }
  if (a.verb == "put") {
    return name_and_rest(a.arg, name, rest) && fake::from_hex(rest, bytes) &&
           write_whole(name, bytes);
  }
  if (a.verb == "out") {
    if (!fake::from_hex(a.arg, bytes)) return false;
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    return true;
  }
  if (a.verb == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(a.arg)));
    return true;
  }
  if (a.verb == "await") {
    if (!name_and_rest(a.arg, name, rest)) return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(rest));
    struct stat st;
    while (::lstat(name.c_str(), &st) != 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  if (a.verb == "exit") {
    status = std::stoi(a.arg);
    return true;
  }
  if (a.verb == "signal") {
    g_die_by = std::stoi(a.arg);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string log;
  slurp(kLog, log);
  const std::size_t call = fake::call_number(log);
  std::string plan;
  const std::string line = slurp(kPlan, plan) ? fake::plan_line(plan, call) : "";
  std::vector<Action> actions;
  const bool plan_ok = fake::parse_plan_line(
      line, {"ex", "rmex", "gen", "put", "out", "sleep", "await", "exit", "signal"}, actions);

  std::string rec = std::to_string(call);
  for (int i = 0; i < argc; ++i) rec += (i == 0 ? " Z" : " A") + fake::to_hex(argv[i]);
  std::string ex;
  rec += slurp(kExchange, ex) ? " G" + fake::to_hex(ex) : std::string(" G-");
  if (!plan_ok) rec += " BADPLAN";

  int status = 0;
  if (plan_ok) rec += fake::run_actions(actions, run, status);
  rec += '\n';
  int fd = ::open(kLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd >= 0) {
    (void)!::write(fd, rec.data(), rec.size());
    ::close(fd);
  }
  if (g_die_by) {
    ::signal(g_die_by, SIG_DFL);
    ::raise(g_die_by);
  }
  return status;
}
