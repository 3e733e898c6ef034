// Black-box test support: private directories, byte-exact files, running a
// driver with a chosen environment and standard streams (or on a pseudo-
// terminal), the fake fetcher's plan and log, the fault seam's trace, a
// reader for rnews batches, and the one fixture of the black-box tests: a
// driver's work directory with its fake fetcher in place. Every wait has a
// deadline, so a hanging program fails its test instead of stalling the
// suite.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace th {

// ---- files -----------------------------------------------------------------

void write_file(const std::string& path, const std::string& bytes, unsigned mode = 0644);
std::optional<std::string> read_file(const std::string& path);
bool exists(const std::string& path);  // lstat: a dangling link exists
// Entry names of a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);
// A copy of `from` at `to` that any user can run.
void copy_program(const std::string& from, const std::string& to);
// Permission bits of `path` itself (lstat); 0 when it is not there.
unsigned mode_of(const std::string& path);

// A fresh directory tree for one test, removed (and unmounted) afterwards:
//   work/  the working directory of the program under test
//   bin/   put on PATH; holds the fake fetcher
//   aux/   traces, wrapper scripts and anything else kept out of work/
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& root() const { return root_; }
  const std::string& work() const { return work_; }
  const std::string& bin() const { return bin_; }
  const std::string& aux() const { return aux_; }
  std::string w(const std::string& name) const { return work_ + "/" + name; }
  std::string a(const std::string& name) const { return aux_ + "/" + name; }

  // Mounts a tmpfs of `kib` KiB over work/ (root only); false with errno set.
  bool mount_tmpfs_over_work(unsigned kib);
  // Makes the tree usable by `uid` (work/ owned by it, the rest traversable).
  // The build tree may be out of that user's reach, so the fetchers linked
  // into bin/ become copies.
  void hand_work_to(uid_t uid, gid_t gid);
  // The tree traversable and the fetchers in bin/ runnable by any user,
  // work/ left as it is.
  void open_programs_to_all();
  // A copy of `program` in aux/ that any user can run; returns its path.
  std::string runnable_copy(const std::string& program) const;

 private:
  std::string root_, work_, bin_, aux_;
  bool mounted_ = false;
};

std::string fakefetch_path();

// ---- running a program -----------------------------------------------------------

enum class StdinMode {
  kBytes,  // stdin_bytes, then the end of input
  kDevNull,
  kClosed,
  kIdlePipe,  // a pipe that stays open and delivers nothing until the end
};

struct RunSpec {
  std::string program;
  std::string argv0;              // what the program is called; empty: its path
  std::vector<std::string> args;  // argv[1..]
  std::string cwd;
  std::string path_dir;                                  // put in front of PATH when set
  std::optional<std::string> comspec;                    // COMSPEC; unset when empty optional
  std::vector<std::pair<std::string, std::string>> env;  // more variables
  StdinMode stdin_mode = StdinMode::kBytes;
  std::string stdin_bytes;
  std::optional<uid_t> uid;  // switch to this user (and gid) before exec
  gid_t gid = 65534;
  std::vector<std::pair<int, rlim_t>> rlimits;
  int timeout_ms = 10000;
};

struct RunResult {
  std::string out, err;
  bool exited = false;
  int code = -1;
  bool signaled = false;
  int sig = 0;
  bool timed_out = false;
  bool exec_failed = false;
  bool exited_with(int c) const { return exited && code == c; }
  std::string describe() const;  // for assertion messages
};

// The program started in its own session (no controlling terminal), for a
// test that acts while it runs: signals it, looks at it in /proc, starts
// another beside it. One never waited for is killed at the end of its scope.
class Started {
 public:
  explicit Started(const RunSpec& spec);
  ~Started();
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t pid() const { return pid_; }
  // Reads its output until it ends; kills it when the RunSpec's timeout,
  // counted from the start, passes first. Once only.
  RunResult wait();

 private:
  RunResult wait_until(std::chrono::steady_clock::time_point until);
  std::string program_;
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, exec_ = -1;
  int idle_writer_ = -1;  // held until the program has ended
  std::chrono::steady_clock::time_point until_;
  bool waited_ = false;
};

// Runs the program in its own session (no controlling terminal) and waits.
RunResult run(const RunSpec& spec);
// `spec` started by /bin/sh -c `script`, with the program as $0 and its
// arguments as "$@": for redirections and signals the test cannot set up
// itself.
RunSpec in_shell(RunSpec spec, const std::string& script);

bool running_as_root();
constexpr uid_t kNobody = 65534;

// ---- the fake fetcher --------------------------------------------------------

// One call's line of the fetcher's plan.
struct Call {
  std::string line;
  Call& ex(const std::string& bytes);                      // write the exchange file anew
  Call& rmex();                                            // delete the exchange file
  Call& gen(const std::string& name, std::uint64_t size);  // pattern article
  Call& put(const std::string& name, const std::string& bytes);
  Call& out(const std::string& bytes);  // to standard output
  Call& sleep(int ms);
  Call& await(const std::string& name, int ms);
  Call& exit_status(int status);
  Call& die_by(int sig);  // POSIX fake fetcher only
};
std::string plan_text(const std::vector<Call>& calls);
constexpr char kPlanFile[] = "fetch.plan";
constexpr char kLogFile[] = "fetch.log";

struct FetchRecord {
  std::string argv0;
  std::vector<std::string> args;            // argv[1..]
  std::optional<std::string> command_line;  // as handed over (Windows fake fetcher only)
  std::optional<std::string> exchange;      // the exchange file as found; empty optional: missing
  std::vector<std::string> failed;          // plan actions that did not work
  bool bad_plan = false;
};
// The calls recorded in `dir`'s fetch log (none when there is no log).
std::vector<FetchRecord> read_fetch_log(const std::string& dir);

// ---- the fault seam ------------------------------------------------------------

// One operation of the seam's trace: "open groups.id", "write -".
struct TraceOp {
  std::string op, name;
};
std::vector<TraceOp> read_trace(const std::string& path);
// How many `op` operations come before the first `at` operation on `name`
// (a test failure when there is none).
int count_before(const std::vector<TraceOp>& ops, const std::string& op, const std::string& at,
                 const std::string& name);
int count_of(const std::vector<TraceOp>& ops, const std::string& op);

// What a run of the seam build is told.
struct Fault {
  std::string plan{};   // "op:n:action", e.g. "write:3:short"; empty: nothing fails
  std::string trace{};  // a file the seam lists every operation in; empty: none
};

// ---- rnews batches ---------------------------------------------------------------

struct BatchEntry {
  std::uint64_t size = 0;
  std::string body;
};

struct ParsedBatch {
  std::vector<BatchEntry> entries;
  std::size_t clean_len = 0;  // bytes covered by complete entries from the start
  bool clean = false;         // the whole file is complete entries
};

ParsedBatch parse_batch(const std::string& bytes);
std::string batch_entry(const std::string& body);

// "XXXX:XXXX" in upper-case hexadecimal digits at `at`: where a report says
// the failure happened.
bool is_location(const std::string& s, std::size_t at);

// ---- pseudo-terminal ---------------------------------------------------------------

// A program on a pseudo-terminal that is its controlling terminal and its
// standard streams. Answers cursor-position queries as a terminal would.
class PtySession {
 public:
  PtySession() = default;
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool start(const RunSpec& spec, unsigned short cols = 80, unsigned short rows = 24);
  void type(const std::string& bytes);
  // Each returns false when the deadline passes first; output keeps being read.
  bool wait_for_output(const std::string& text, int timeout_ms = 5000);
  bool wait_for_file(const std::string& path, int timeout_ms = 5000);
  // Types `bytes` while the terminal is in line mode with echo, and waits
  // for the echo: the terminal takes typed bytes in some time after they
  // are written, and only its echo tells that they are in its input queue.
  bool type_echoed(const std::string& bytes, int timeout_ms = 5000);
  // Waits until the program sleeps in system call `number` (SYS_ppoll...).
  bool wait_for_system_call(long number, int timeout_ms = 5000);
  void pause(int ms);  // reads output meanwhile
  bool alive();
  pid_t pid() const { return pid_; }
  // Waits for the end; kills the program when the deadline passes.
  RunResult wait_exit(int timeout_ms = 5000);
  const std::string& screen() const { return screen_; }
  // The terminal's local mode flags (ICANON, ECHO, ISIG...) as they are now.
  unsigned local_modes() const;
  bool answer_cursor_queries = true;

 private:
  void pump(int wait_ms);
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string screen_;
  std::size_t answered_ = 0;
};

// ---- a driver's work directory ---------------------------------------------------

enum class Install { kLink, kCopy };

// The fake fetcher of a work directory: which binary, and where below the
// tree's root the driver finds it ("bin/artpull.exe" on PATH, "bin/fetch"
// named to it).
struct Fetcher {
  std::string binary = fakefetch_path();
  Install install = Install::kLink;
  std::vector<std::string> places{};
};

// How a driver is run in a work directory.
struct Program {
  std::string path{};
  std::string faulty{};  // its build with the fault seam
  Fetcher fetcher{};
  std::vector<std::string> args{};  // a run's arguments when the test names none
  StdinMode stdin_mode = StdinMode::kBytes;
  std::string stdin_bytes{};
  int timeout_ms = 10000;
  // A Windows program: started by this wrapper under Wine, with bin/ on
  // WINEPATH in place of PATH.
  std::string wine_run{};
  std::vector<std::pair<std::string, std::string>> env{};
};

// One private tree (see TempDir) with the program's fetcher in place, and
// the ways to run the program in work/ and to look at what it left there.
// A test may hold several.
class Work {
 public:
  explicit Work(Program program);

  TempDir dir;
  const Program& program() const { return program_; }

  // A run with the program's own arguments, or with `args`.
  RunSpec spec() const { return spec(program_.args); }
  RunSpec spec(std::vector<std::string> args) const {
    return spec_of(program_.path, std::move(args));
  }
  // A run of the build with the fault seam.
  RunSpec faulty(const Fault& fault) const { return faulty(fault, program_.args); }
  RunSpec faulty(const Fault& fault, std::vector<std::string> args) const;
  // Another binary, run as the program is (in work/, through Wine's wrapper).
  RunSpec spec_of(const std::string& binary, std::vector<std::string> args) const;
  RunResult run() const { return th::run(spec()); }
  RunResult run(std::vector<std::string> args) const { return th::run(spec(std::move(args))); }
  // A run of the seam build that fails nothing and must succeed: its trace.
  std::vector<TraceOp> trace_run() const;

  void put(const std::string& name, const std::string& bytes, unsigned mode = 0644) const {
    write_file(dir.w(name), bytes, mode);
  }
  std::optional<std::string> get(const std::string& name) const { return read_file(dir.w(name)); }
  bool has(const std::string& name) const { return exists(dir.w(name)); }
  void list(const std::string& bytes) const { put("groups.id", bytes); }  // the group list
  void plan(const std::vector<Call>& calls) const { put(kPlanFile, plan_text(calls)); }
  std::vector<FetchRecord> calls() const { return read_fetch_log(dir.work()); }
  std::vector<std::vector<std::string>> call_args() const;
  std::vector<std::string> names() const { return list_dir(dir.work()); }
  // Names in work/ that a driver would take for articles.
  std::vector<std::string> article_names() const;
  // Every entry of work/ with what it holds ("<not a plain file>" for the rest).
  std::map<std::string, std::string> snapshot() const;

 private:
  Program program_;
};

}  // namespace th
