/*
 * Runs a program under test as a child process, over pipes or on a pseudo-terminal, and collects
 * its output and how it ended. A RunSpec passes through child_env and ExecArrays before the fork
 * and through exec_child after it, which sends the errno of a failed start back over a
 * close-on-exec pipe. Started and PtySession both leave an ended child unreaped until its process
 * group has been killed, so the pid cannot pass to another process meanwhile. Work joins a TempDir
 * and the fake fetcher to such runs: the plan is written before a run, and log, trace and
 * directory are read back after it.
 */
#include "tests/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/pattern.h"
#include "tests/write_all.h"

namespace fs = std::filesystem;

namespace th {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever", which would defeat the
// deadline.
int ms_left(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The reason in the message is errno as it stands at the call.
[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The environment a driver sees: nothing from the caller's environment but
// the sanitizer settings, so a stray COMSPEC or fault variable cannot leak in.
std::vector<std::string> child_env(const RunSpec& spec) {
  std::vector<std::string> env;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  // In front, so that a fetcher in path_dir is found before a system program of the same name.
  if (!spec.path_dir.empty()) path = spec.path_dir + ":" + path;
  env.push_back("PATH=" + path);
  env.push_back("LC_ALL=C");
  env.push_back("HOME=/nonexistent");
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TERM"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  if (spec.comspec) env.push_back("COMSPEC=" + *spec.comspec);
  for (const auto& [k, v] : spec.env) {
    // A later setting replaces an earlier one of the same name: {"PATH", "/x"} here drops the PATH
    // built above. The "=" in the prefix keeps longer names that merely begin alike.
    std::erase_if(env, [&](const std::string& e) { return e.rfind(k + "=", 0) == 0; });
    env.push_back(k + "=" + v);
  }
  return env;
}

// The argument and environment arrays of a run, made before the fork: a
// test with threads of its own (a server) may hold the allocator's lock
// at that moment, so the child allocates nothing.
struct ExecArrays {
  // The pointers borrow from `spec` and `env`, so both must outlive this object and stay
  // unchanged. In the choice of argv[0] both arms are lvalues, so the pointer goes into the spec
  // and not into a temporary.
  ExecArrays(const RunSpec& spec, const std::vector<std::string>& env) {
    argv.push_back(const_cast<char*>((spec.argv0.empty() ? spec.program : spec.argv0).c_str()));
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  std::vector<char*> argv, envp;
};

// Runs in the child after fork: never returns. Reports an exec failure
// through `errpipe`.
[[noreturn]] void exec_child(const RunSpec& spec, const ExecArrays& arrays, int errpipe) {
  // An ignored signal stays ignored across execve, and so does the blocked mask. Both are reset so
  // that the program does not start with whatever the test process had set.
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGXFSZ, SIGTTOU, SIGTTIN}) {
    ::signal(s, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Holds the first failure; the steps after it are skipped, and its errno is what the parent
  // gets.
  int err = 0;
  if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) err = errno;
  // Limits are set while the process still has its first user, since raising a hard limit needs
  // privilege that setuid may take away. Soft and hard limit get the same value, so the program
  // cannot raise its own.
  for (const auto& [res, val] : spec.rlimits) {
    struct rlimit rl {
      val, val
    };
    if (!err && ::setrlimit(res, &rl) != 0) err = errno;
  }
  // Groups, then gid, then uid: once the uid has been given up, the other two are no longer
  // permitted. EPERM from setgroups is passed over, which leaves setgid and setuid to decide
  // whether the switch works.
  if (!err && spec.uid) {
    if (::setgroups(0, nullptr) != 0 && errno != EPERM) err = errno;
    if (!err && ::setgid(spec.gid) != 0) err = errno;
    if (!err && ::setuid(*spec.uid) != 0) err = errno;
  }
  if (!err) {
    ::execve(spec.program.c_str(), arrays.argv.data(), arrays.envp.data());
    // Reached only when execve failed. On success the close-on-exec `errpipe` shuts by itself and
    // the parent reads end of file in place of an errno. The child leaves by _exit, which runs no
    // exit handlers and flushes no stdio buffers inherited from the test process.
    err = errno;
  }
  (void)!::write(errpipe, &err, sizeof err);
  ::_exit(127);
}

// The field that does not apply gets a fixed value: code is -1 after a signal, sig is 0 after a
// normal exit.
void fill_status(RunResult& r, int status) {
  r.exited = WIFEXITED(status);
  r.code = r.exited ? WEXITSTATUS(status) : -1;
  r.signaled = WIFSIGNALED(status);
  r.sig = r.signaled ? WTERMSIG(status) : 0;
}

}  // namespace

// ---- files -------------------------------------------------------------------

void write_file(const std::string& path, const std::string& bytes, unsigned mode) {
  // O_NOFOLLOW makes the call fail when `path` itself is a symbolic link, so a write never lands
  // in the link's target. An existing file is truncated and keeps its inode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) die("create " + path);
  if (!fake::write_all(fd, bytes)) {
    ::close(fd);
    die("write " + path);
  }
  // The umask trims the mode given to open but not this one, so the file ends up with exactly
  // `mode`, also when it existed before.
  if (::fchmod(fd, mode) != 0) die("chmod " + path);
  ::close(fd);
}

// nullopt says that the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename());
  // directory_iterator promises no order; sorted names can be compared with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

void copy_program(const std::string& from, const std::string& to) {
  std::error_code ec;
  // Whatever is at `to` goes first: copy_file refuses an existing target, and open_programs_to_all
  // passes a link here as `to` with the link's own target as `from`.
  fs::remove(to, ec);
  if (!fs::copy_file(from, to, ec)) die("copy " + from + ": " + ec.message());
  if (::chmod(to.c_str(), 0755) != 0) die("chmod " + to);
}

unsigned mode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // The mask keeps the set-user-ID, set-group-ID and sticky bits along with the nine rwx bits.
  return st.st_mode & 07777;
}

// ---- temporary tree -------------------------------------------------------------

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/tolvera-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) die("mkdtemp");
  root_ = buf.data();
  work_ = root_ + "/work";
  bin_ = root_ + "/bin";
  aux_ = root_ + "/aux";
  for (const auto* d : {&work_, &bin_, &aux_}) {
    if (::mkdir(d->c_str(), 0755) != 0) die("mkdir " + *d);
  }
}

TempDir::~TempDir() {
  // The mount must go before the tree, because a mount point cannot be removed. MNT_DETACH takes
  // it away even while a process still has it in use.
  if (mounted_) ::umount2(work_.c_str(), MNT_DETACH);
  std::error_code ec;
  // Tests take permissions away; give them back so the tree can go.
  for (auto it = fs::recursive_directory_iterator(root_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // An entry is visited before the iterator descends into it, so the mode is restored in time
    // for the directory to be opened. Links are left out because both is_directory and chmod
    // follow them, which would change a directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(root_.c_str(), 0700);
  // The error_code overload reports failure without throwing, as a destructor must.
  fs::remove_all(root_, ec);
}

bool TempDir::mount_tmpfs_over_work(unsigned kib) {
  std::string opts = "size=" + std::to_string(kib) + "k,mode=0755";
  if (::mount("tmpfs", work_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    return false;
  }
  // Tells the destructor to unmount; it stays false after a failed mount.
  mounted_ = true;
  return true;
}

std::string TempDir::runnable_copy(const std::string& program) const {
  std::string to = aux_ + "/" + fs::path(program).filename().string();
  copy_program(program, to);
  return to;
}

// mkdtemp makes the root with mode 0700, so another user could not even reach bin/ without this.
void TempDir::open_programs_to_all() {
  ::chmod(root_.c_str(), 0755);
  ::chmod(bin_.c_str(), 0755);
  for (const auto& e : fs::directory_iterator(bin_)) {
    // Only links are replaced; a fetcher installed as a copy already has mode 0755 from
    // copy_program.
    if (e.is_symlink()) copy_program(fs::read_symlink(e.path()).string(), e.path().string());
  }
}

void TempDir::hand_work_to(uid_t uid, gid_t gid) {
  open_programs_to_all();
  if (::chown(work_.c_str(), uid, gid) != 0) die("chown " + work_);
  for (const auto& e : fs::directory_iterator(work_)) {
    // lchown changes a link itself and not the file it points to. Only direct entries of work/ are
    // handed over; nothing below a subdirectory is touched.
    if (::lchown(e.path().c_str(), uid, gid) != 0) die("chown " + e.path().string());
  }
  // Open to writing as well, so that the other user's program can create its trace there.
  if (::chmod(aux_.c_str(), 0777) != 0) die("chmod " + aux_);
}

std::string fakefetch_path() {
  return FAKEFETCH_PATH;
}

bool running_as_root() {
  return ::geteuid() == 0;
}

// ---- running -----------------------------------------------------------------

std::string RunResult::describe() const {
  std::ostringstream ss;
  if (timed_out) ss << "TIMED OUT; ";
  if (exec_failed) ss << "EXEC FAILED; ";
  if (exited) ss << "exit " << code;
  if (signaled) ss << "signal " << sig;
  // The first 200 bytes are also shown in hex, which makes control bytes and line ends visible in
  // a failure message.
  ss << "\n--- stdout (" << out.size() << " bytes, hex " << fake::to_hex(out.substr(0, 200))
     << ")\n"
     << out << "\n--- stderr\n"
     << err;
  return ss.str();
}

Started::Started(const RunSpec& spec) : program_(spec.program) {
  // Standard output, standard error and the exec report. All ends are close-on-exec, so the
  // program keeps just the copies that dup2 makes on descriptors 1 and 2.
  int outp[2], errp[2], execp[2];
  if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0 ||
      ::pipe2(execp, O_CLOEXEC) != 0) {
    die("pipe");
  }
  // Stays -1 for kClosed, which makes the child close descriptor 0.
  int in_fd = -1;
  if (spec.stdin_mode == StdinMode::kBytes) {
    // A memory file holds the whole input at once, so nobody has to feed a pipe while output is
    // being read. It is rewound after the write because the child shares the file offset and would
    // otherwise start at the end.
    in_fd = ::memfd_create("stdin", MFD_CLOEXEC);
    if (in_fd < 0) die("memfd_create");
    if (!spec.stdin_bytes.empty() &&
        ::write(in_fd, spec.stdin_bytes.data(), spec.stdin_bytes.size()) !=
            static_cast<ssize_t>(spec.stdin_bytes.size())) {
      die("write stdin");
    }
    ::lseek(in_fd, 0, SEEK_SET);
  } else if (spec.stdin_mode == StdinMode::kDevNull) {
    in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (spec.stdin_mode == StdinMode::kIdlePipe) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
    in_fd = p[0];
    // Kept in the parent alone, since the child's copy closes at exec. The program's read
    // therefore blocks until wait_until closes this end.
    idle_writer_ = p[1];
  }
  const auto env = child_env(spec);
  const ExecArrays arrays(spec, env);
  pid_ = ::fork();
  if (pid_ < 0) die("fork");
  // setsid makes the child the leader of a process group numbered like its pid; the kill(-pid)
  // calls in wait_until depend on that.
  if (pid_ == 0) {
    ::setsid();
    if (in_fd >= 0) {
      ::dup2(in_fd, 0);
    } else {
      ::close(0);
    }
    ::dup2(outp[1], 1);
    ::dup2(errp[1], 2);
    exec_child(spec, arrays, execp[1]);
  }
  ::close(outp[1]);
  ::close(errp[1]);
  ::close(execp[1]);
  if (in_fd >= 0) ::close(in_fd);
  // The parent has closed its write ends by now, so end of file on a pipe means that no process of
  // the run holds it open any longer.
  out_ = outp[0];
  err_ = errp[0];
  exec_ = execp[0];
  until_ = Clock::now() + std::chrono::milliseconds(spec.timeout_ms);
}

Started::~Started() {
  // With a deadline of now, wait_until kills the group on its first pass and reaps the child, so
  // no zombie is left behind.
  if (!waited_) wait_until(Clock::now());
}

RunResult Started::wait() {
  return wait_until(until_);
}

// Loops until both pipes have reached end of file and the child is reaped, or until the deadline.
// It closes the descriptors at the end, hence the rule that a run is waited for once.
RunResult Started::wait_until(Clock::time_point until) {
  waited_ = true;
  RunResult r;
  const pid_t pid = pid_;
  std::optional<Clock::time_point> exited_at;
  bool out_open = true, err_open = true;
  int status = 0;
  bool reaped = false;
  while (out_open || err_open || !reaped) {
    if (!reaped) {
      siginfo_t si{};
      si.si_pid = 0;
      // WNOWAIT looks without reaping. The zombie keeps its pid reserved, so the kill of the group
      // below cannot hit an unrelated one. si_pid stays 0 while nothing has ended.
      if (::waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid) {
        // The grace period counts from here. If the program ends at 50 ms and something it started
        // keeps stdout open, the group is killed at about 1050 ms; if both pipes are closed
        // already, the child is reaped at once.
        if (!exited_at) exited_at = Clock::now();
        // A fetcher left running must not hold the pipes open for ever.
        if (!(out_open || err_open) ||
            Clock::now() - *exited_at > std::chrono::milliseconds(1000)) {
          ::kill(-pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          reaped = true;
          continue;
        }
      }
    }
    // Two kills: the second reaches a child that has not yet come to its setsid call, when no
    // group of that number exists.
    if (Clock::now() >= until) {
      r.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      if (!reaped) ::waitpid(pid, &status, 0);
      reaped = true;
      break;
    }
    struct pollfd pfd[2];
    int n = 0;
    if (out_open) pfd[n++] = {out_, POLLIN, 0};
    if (err_open) pfd[n++] = {err_, POLLIN, 0};
    // Once the program is reaped, all it wrote is in the pipes: what is
    // there is read, and a pipe that something it started holds open (a
    // Windows keeper under Wine keeps the caller's descriptors) is not
    // waited for.
    const int ready = ::poll(pfd, n, reaped ? 0 : n ? std::min(ms_left(until), 20) : 5);
    if (reaped && ready <= 0) break;
    for (int i = 0; i < n; ++i) {
      // A drained pipe without writers reports POLLHUP alone. It has to be read too, because the
      // read of 0 bytes is what marks that side as closed.
      if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = ::read(pfd[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      bool is_out = pfd[i].fd == out_;
      if (got <= 0) {
        (is_out ? out_open : err_open) = false;
      } else {
        (is_out ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
      }
    }
  }
  ::close(out_);
  ::close(err_);
  if (idle_writer_ >= 0) ::close(idle_writer_);
  int exec_err = 0;
  // A full int arrives only from a failed exec_child; after a successful exec this reads 0 bytes.
  // A failed start thus has exec_failed set beside exit code 127.
  if (::read(exec_, &exec_err, sizeof exec_err) == sizeof exec_err) {
    r.exec_failed = true;
    r.err += std::string("harness: cannot start ") + program_ + ": " + std::strerror(exec_err);
  }
  ::close(exec_);
  fill_status(r, status);
  // The status here may come from the harness's own SIGKILL and says nothing about the program, so
  // exited_with is false for every code.
  if (r.timed_out) r.exited = r.signaled = false;
  return r;
}

RunResult run(const RunSpec& spec) {
  return Started(spec).wait();
}

RunSpec in_shell(RunSpec spec, const std::string& script) {
  // sh takes the first word after the script as $0: program /p with arguments a and b becomes
  // /bin/sh -c script /p a b. The list is built before spec.program is overwritten, as it needs
  // the old value.
  std::vector<std::string> args = {"-c", script, spec.program};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  spec.program = "/bin/sh";
  spec.args = std::move(args);
  return spec;
}

// ---- the fake fetcher ----------------------------------------------------------

Call& Call::ex(const std::string& bytes) {
  // Each action adds a space and a word to the line and returns the call, so actions chain in
  // order: sleep(50) then exit_status(1) gives " sleep=50 exit=1". Names and contents go in as
  // hex, so a space, colon or newline in them cannot split the line.
  line += " ex=" + fake::to_hex(bytes);
  return *this;
}
Call& Call::rmex() {
  line += " rmex";
  return *this;
}
Call& Call::gen(const std::string& name, std::uint64_t size) {
  line += " gen=" + fake::to_hex(name) + ":" + std::to_string(size);
  return *this;
}
Call& Call::put(const std::string& name, const std::string& bytes) {
  line += " put=" + fake::to_hex(name) + ":" + fake::to_hex(bytes);
  return *this;
}
Call& Call::out(const std::string& bytes) {
  line += " out=" + fake::to_hex(bytes);
  return *this;
}
Call& Call::sleep(int ms) {
  line += " sleep=" + std::to_string(ms);
  return *this;
}
Call& Call::await(const std::string& name, int ms) {
  line += " await=" + fake::to_hex(name) + ":" + std::to_string(ms);
  return *this;
}
Call& Call::exit_status(int status) {
  line += " exit=" + std::to_string(status);
  return *this;
}
Call& Call::die_by(int sig) {
  line += " signal=" + std::to_string(sig);
  return *this;
}

std::string plan_text(const std::vector<Call>& calls) {
  std::string text;
  // A call without actions still takes a line of its own, an empty one.
  for (const auto& c : calls) text += c.line + "\n";
  return text;
}

std::vector<FetchRecord> read_fetch_log(const std::string& dir) {
  std::vector<FetchRecord> recs;
  auto log = read_file(dir + "/" + kLogFile);
  // No log gives an empty list, the same as a log without calls.
  if (!log) return recs;
  std::istringstream lines(*log);
  for (std::string line; std::getline(lines, line);) {
    FetchRecord rec;
    std::istringstream toks(line);
    std::string tok, bytes;
    toks >> tok;  // the call number
    while (toks >> tok) {
      if (tok == "BADPLAN") {
        rec.bad_plan = true;
      } else if (tok == "G-") {
        // "G-" records a missing exchange file. It is matched before the general case, where the
        // "-" would be handed to the hex decoder.
        rec.exchange.reset();
      } else if (tok.rfind("FAILED", 0) == 0) {
        fake::from_hex(tok.substr(6), bytes);
        rec.failed.push_back(bytes);
      } else {
        fake::from_hex(tok.substr(1), bytes);
        // The first letter gives the kind and the rest is hex: "A2d63" adds the argument "-c".
        // Tokens with another first letter are ignored.
        if (tok[0] == 'Z') rec.argv0 = bytes;
        if (tok[0] == 'A') rec.args.push_back(bytes);
        if (tok[0] == 'C') rec.command_line = bytes;
        if (tok[0] == 'G') rec.exchange = bytes;
      }
    }
    recs.push_back(std::move(rec));
  }
  return recs;
}

// ---- the fault seam -------------------------------------------------------------

std::vector<TraceOp> read_trace(const std::string& path) {
  std::vector<TraceOp> ops;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Split at the first space only, so a name may itself contain spaces. A line without a space
    // is all `op` with an empty name.
    auto sp = line.find(' ');
    ops.push_back({line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1)});
  }
  return ops;
}

int count_before(const std::vector<TraceOp>& ops, const std::string& op, const std::string& at,
                 const std::string& name) {
  int n = 0;
  for (const auto& o : ops) {
    // Tested before counting, so the operation found is not counted itself. For open a, write a,
    // write a, close a, the number of "write" before "close" on "a" is 2.
    if (o.op == at && o.name == name) return n;
    n += o.op == op;
  }
  ADD_FAILURE() << "no '" << at << " " << name << "' in the trace";
  // ADD_FAILURE lets the function go on, so something must be returned; this is far from any real
  // count.
  return -1000000;
}

int count_of(const std::vector<TraceOp>& ops, const std::string& op) {
  int n = 0;
  for (const auto& o : ops) n += o.op == op;
  return n;
}

// ---- batches -------------------------------------------------------------------

ParsedBatch parse_batch(const std::string& bytes) {
  // Stops at the first entry that is not complete. `pos` moves only past whole entries, so "#!
  // rnews 3\nabc#! rnews 9\nxy" gives one entry, clean_len 14 and clean false. Empty input counts
  // as clean, with no entries.
  ParsedBatch b;
  static const std::string tag = "#! rnews ";
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.compare(pos, tag.size(), tag) != 0) break;
    std::size_t p = pos + tag.size(), digits = 0;
    std::uint64_t size = 0;
    // Lets an eleventh digit in, so that the check below can refuse a longer number instead of
    // reading a part of it. Eleven digits still fit in 64 bits.
    while (p < bytes.size() && digits <= 10 && bytes[p] >= '0' && bytes[p] <= '9') {
      size = size * 10 + static_cast<std::uint64_t>(bytes[p] - '0');
      ++p;
      ++digits;
    }
    if (digits < 1 || digits > 10 || p >= bytes.size() || bytes[p] != '\n') break;
    ++p;
    // Compared as what remains against `size`; the sum p + size is formed only once it is known to
    // lie within the input.
    if (bytes.size() - p < size) break;
    b.entries.push_back({size, bytes.substr(p, size)});
    pos = p + size;
  }
  b.clean_len = pos;
  b.clean = pos == bytes.size();
  return b;
}

std::string batch_entry(const std::string& body) {
  return "#! rnews " + std::to_string(body.size()) + "\n" + body;
}

bool is_location(const std::string& s, std::size_t at) {
  if (s.size() < at + 9) return false;
  for (std::size_t i = 0; i < 9; ++i) {
    char c = s[at + i];
    // Position 4 of the nine holds the colon, as in "0A1F:00C3"; lower-case digits are refused.
    bool ok = i == 4 ? c == ':' : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// ---- pseudo-terminal --------------------------------------------------------------

PtySession::~PtySession() {
  // The test of pid_ matters: kill with -1 signals every process the caller may reach, and pid_ is
  // -1 until a start succeeds.
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  if (master_ >= 0) ::close(master_);
}

bool PtySession::start(const RunSpec& spec, unsigned short cols, unsigned short rows) {
  struct winsize ws {};
  ws.ws_col = cols;
  ws.ws_row = rows;
  auto env = child_env(spec);
  bool has_term = false;
  for (const auto& e : env) has_term = has_term || e.rfind("TERM=", 0) == 0;
  // child_env passes TERM on only when the caller has it; a program on a terminal gets one in any
  // case.
  if (!has_term) env.push_back("TERM=xterm");
  int execp[2];
  if (::pipe2(execp, O_CLOEXEC) != 0) return false;
  const ExecArrays arrays(spec, env);
  // forkpty puts the child in a session of its own with the terminal as its controlling one, so
  // here too kill(-pid_) reaches the whole group.
  pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ < 0) return false;
  if (pid_ == 0) exec_child(spec, arrays, execp[1]);
  ::close(execp[1]);
  int err = 0;
  // Blocks until the exec has either happened or failed, so after a true return pid_ is already
  // running the program itself. After a failure the destructor reaps the child.
  bool failed = ::read(execp[0], &err, sizeof err) == sizeof err;
  ::close(execp[0]);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  return !failed;
}

void PtySession::pump(int wait_ms) {
  if (master_ < 0) return;
  struct pollfd pfd {
    master_, POLLIN, 0
  };
  if (::poll(&pfd, 1, wait_ms) <= 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The master is non-blocking, so this ends the loop when nothing more is there for now, and
    // also when the terminal's other side has been closed.
    if (n <= 0) break;
    screen_.append(buf, static_cast<std::size_t>(n));
  }
  if (answer_cursor_queries) {
    static const std::string query = "\x1b[6n";
    // Searches all output from the last answered query on, so a query split between two reads is
    // still found and each gets one reply. The reply always gives row 1, column 1.
    for (std::size_t at; (at = screen_.find(query, answered_)) != std::string::npos;) {
      answered_ = at + query.size();
      type("\x1b[1;1R");
    }
  }
}

void PtySession::type(const std::string& bytes) {
  std::size_t done = 0;
  // The terminal's input queue can be full while the program is not reading; after two seconds the
  // rest of the bytes is dropped.
  auto until = Clock::now() + std::chrono::seconds(2);
  while (done < bytes.size() && Clock::now() < until) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

bool PtySession::wait_for_output(const std::string& text, int timeout_ms) {
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Looks at everything since the start, so text that is already on the screen succeeds at once.
  while (screen_.find(text) == std::string::npos) {
    if (Clock::now() >= until) return false;
    pump(std::min(ms_left(until), 10));
    if (!alive() && screen_.find(text) == std::string::npos) {
      // The program may have written between the last read and its end; one more read collects
      // that before the answer is given.
      pump(0);
      return screen_.find(text) != std::string::npos;
    }
  }
  return true;
}

bool PtySession::wait_for_file(const std::string& path, int timeout_ms) {
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!exists(path)) {
    if (Clock::now() >= until) return false;
    // Keeps the terminal drained, since a program blocked on output would never get to creating
    // the file.
    pump(std::min(ms_left(until), 5));
  }
  return true;
}

namespace {

// How a terminal in line mode echoes typed bytes: control bytes as ^X.
std::string echo_of(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // Flipping bit 0x40 gives the letter after the caret: 0x03 becomes ^C and 0x7F becomes ^?. Tab
    // and newline are echoed as they are.
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
      out += '^';
      out += static_cast<char>(c ^ 0x40);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

bool PtySession::type_echoed(const std::string& bytes, int timeout_ms) {
  // Taken before typing, so that the same text earlier on the screen does not pass for the echo.
  const std::size_t from = screen_.size();
  const std::string echo = echo_of(bytes);
  type(bytes);
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (screen_.find(echo, from) == std::string::npos) {
    if (Clock::now() >= until || !alive()) return false;
    pump(std::min(ms_left(until), 10));
  }
  return true;
}

bool PtySession::wait_for_system_call(long number, int timeout_ms) {
  const std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    long now_in = -1;
    // Opened anew on each round, because the file tells the state at the moment it is read.
    std::ifstream(path) >> now_in;
    if (now_in == number) return true;
    if (Clock::now() >= until || !alive()) return false;
    pump(std::min(ms_left(until), 2));
  }
}

void PtySession::pause(int ms) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) pump(std::min(ms_left(until), 10));
}

unsigned PtySession::local_modes() const {
  struct termios t;
  if (::tcgetattr(master_, &t) != 0) return 0;
  return static_cast<unsigned>(t.c_lflag);
}

bool PtySession::alive() {
  if (pid_ <= 0 || reaped_) return false;
  siginfo_t si{};
  si.si_pid = 0;
  // WNOWAIT leaves the status in place for wait_exit to collect.
  return !(::waitid(P_PID, pid_, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_);
}

RunResult PtySession::wait_exit(int timeout_ms) {
  RunResult r;
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (alive() && Clock::now() < until) pump(std::min(ms_left(until), 10));
  if (!reaped_) {
    if (alive()) {
      r.timed_out = true;
    } else {
      // Picks up output written just before the end. The kill that follows also applies to a
      // program that ended by itself, and takes what it left running in its group.
      pump(20);
    }
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    // Keeps the destructor from signalling a pid that may by now belong to another process.
    reaped_ = true;
  }
  // A terminal merges both output streams, so `err` stays empty.
  r.out = screen_;
  fill_status(r, status_);
  if (r.timed_out) r.exited = r.signaled = false;
  return r;
}

// ---- a driver's work directory ----------------------------------------------------

Work::Work(Program program) : program_(std::move(program)) {
  // Places are relative to the root and their directories must exist; TempDir makes just work, bin
  // and aux. If an install throws, `dir` is already complete and its destructor removes the tree.
  for (const auto& place : program_.fetcher.places) {
    const std::string to = dir.root() + "/" + place;
    if (program_.fetcher.install == Install::kCopy) {
      copy_program(program_.fetcher.binary, to);
    } else if (::symlink(program_.fetcher.binary.c_str(), to.c_str()) != 0) {
      die("symlink " + to);
    }
  }
}

RunSpec Work::spec_of(const std::string& binary, std::vector<std::string> args) const {
  RunSpec s;
  s.cwd = dir.work();
  s.env = program_.env;
  if (program_.wine_run.empty()) {
    s.program = binary;
    s.args = std::move(args);
    s.path_dir = dir.bin();
  } else {
    s.program = program_.wine_run;
    // The wrapper takes the binary as its first argument: binary b with argument x runs as
    // wine_run b x.
    s.args = {binary};
    s.args.insert(s.args.end(), args.begin(), args.end());
    // Added after the program's own variables, so it replaces a WINEPATH among them; see
    // child_env.
    s.env.emplace_back("WINEPATH", "Z:" + dir.bin());  // drive Z: is "/"
  }
  s.stdin_mode = program_.stdin_mode;
  s.stdin_bytes = program_.stdin_bytes;
  s.timeout_ms = program_.timeout_ms;
  return s;
}

RunSpec Work::faulty(const Fault& fault, std::vector<std::string> args) const {
  RunSpec s = spec_of(program_.faulty, std::move(args));
  // An empty plan or trace leaves its variable unset instead of setting it to nothing.
  if (!fault.plan.empty()) s.env.push_back({"TOLVERA_FAULT", fault.plan});
  if (!fault.trace.empty()) s.env.push_back({"TOLVERA_FAULT_TRACE", fault.trace});
  return s;
}

std::vector<TraceOp> Work::trace_run() const {
  // The trace goes to aux/ so that it does not show up among the entries of work/. The qualified
  // name is needed because Work::run hides the free function.
  auto r = th::run(faulty({.trace = dir.a("trace")}));
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  return read_trace(dir.a("trace"));
}

std::vector<std::vector<std::string>> Work::call_args() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls()) out.push_back(c.args);
  return out;
}

std::vector<std::string> Work::article_names() const {
  std::vector<std::string> out;
  for (const auto& n : names()) {
    struct stat st;
    // The rule against dots leaves out groups.id, fetch.plan and fetch.log; lstat leaves out
    // links, even those to plain files.
    if (n.find('.') == std::string::npos && ::lstat(dir.w(n).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
      out.push_back(n);
  }
  return out;
}

// Maps taken before and after a run can be compared directly to see whether work/ changed. Modes
// and owners are not part of it.
std::map<std::string, std::string> Work::snapshot() const {
  std::map<std::string, std::string> out;
  for (const auto& n : names()) {
    struct stat st;
    ::lstat(dir.w(n).c_str(), &st);
    out[n] = S_ISREG(st.st_mode) ? get(n).value_or("<unreadable>") : "<not a plain file>";
  }
  return out;
}

}  // namespace th
