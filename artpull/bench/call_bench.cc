// The cost of one quiet call that joins a live keeper, beside /bin/true.
//
//   call_bench [--calls N] [--rounds R] PORT GROUP FETCHER...
//
// For every FETCHER (one build of artpull or several, to compare them) a
// work directory of its own with GROUP's line and a runtime directory of its
// own: one call fetches what the group of the news server on 127.0.0.1:PORT
// holds and leaves its connection to a keeper (the default settings), and
// then every round times N calls with nothing new for each FETCHER and N runs
// of /bin/true, the programs in turn call by call. Prints, per program, the median wall time of a
// call with its spread (min-max) over the rounds, the median CPU time of a call, and the median of
// the rounds' ratios to /bin/true.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "call_bench: %s\n", why.c_str());
  std::exit(1);
}

// One program as it is timed: where it runs, with which runtime directory.
struct Subject {
  std::string label;
  std::vector<std::string> argv;
  fs::path work;     // its working directory
  fs::path runtime;  // its keepers' XDG_RUNTIME_DIR; empty for /bin/true
};

// Per call, one entry a round.
struct Times {
  std::vector<double> wall, cpu, ratio;
};

// The environment of the parent with XDG_RUNTIME_DIR replaced, when given.
std::vector<std::string> environment_for(const Subject& s) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env.emplace_back(*e);
  if (!s.runtime.empty()) env.push_back("XDG_RUNTIME_DIR=" + s.runtime.string());
  return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

struct Usage {
  double cpu = 0;  // user + system seconds of the child
};

// Runs the subject once in its directory, every standard stream on
// /dev/null; dies unless it exits 0.
Usage run_once(const Subject& s) {
  std::vector<std::string> args = s.argv, env = environment_for(s);
  std::vector<char*> argp = pointers_to(args), envp = pointers_to(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, s.work.c_str());
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + s.argv[0] + ": " + std::strerror(rc));
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) die("cannot wait for " + s.argv[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die(s.label + " failed, status " + std::to_string(status));
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime)};
}

// One round: CALLS runs of each subject, the subjects in turn call by call,
// so that a change in the machine's load falls on all of them alike; the
// wall and CPU time per run of each.
void time_round(const std::vector<Subject>& subjects, int calls, std::vector<Times>& times) {
  std::vector<double> wall(subjects.size()), cpu(subjects.size());
  for (int i = 0; i < calls; ++i) {
    for (std::size_t s = 0; s < subjects.size(); ++s) {
      const auto start = Clock::now();
      cpu[s] += run_once(subjects[s]).cpu;
      wall[s] += std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  for (std::size_t s = 0; s < subjects.size(); ++s) {
    times[s].wall.push_back(wall[s] / calls);
    times[s].cpu.push_back(cpu[s] / calls);
    times[s].ratio.push_back(wall[s] / wall[0]);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The keeper's socket: the one entry of the runtime directory's keeper
// directory, by inode, so that a call that started a keeper of its own
// (having found none to join) shows.
ino_t keeper_socket(const Subject& s) {
  const fs::path dir = s.runtime / "artpull";
  ino_t inode = 0;
  int sockets = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      inode = st.st_ino;
      ++sockets;
    }
  }
  if (sockets != 1) die(s.label + " left " + std::to_string(sockets) + " keeper sockets, not 1");
  return inode;
}

// What a quiet call may leave in its directory: the group line alone.
void check_quiet(const Subject& s) {
  for (const auto& e : fs::directory_iterator(s.work))
    if (e.path().filename() != "group.id") die(s.label + " fetched " + e.path().string());
}

void remove_articles(const fs::path& work) {
  for (const auto& e : fs::directory_iterator(work))
    if (e.path().filename() != "group.id") fs::remove(e.path());
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 200, rounds = 7;
  int at = 1;
  for (; at + 1 < argc && std::strncmp(argv[at], "--", 2) == 0; at += 2) {
    if (std::strcmp(argv[at], "--calls") == 0)
      calls = std::atoi(argv[at + 1]);
    else if (std::strcmp(argv[at], "--rounds") == 0)
      rounds = std::atoi(argv[at + 1]);
    else
      die(std::string("unknown option ") + argv[at]);
  }
  if (argc - at < 3 || calls < 1 || rounds < 1)
    die("usage: call_bench [--calls N] [--rounds R] PORT GROUP FETCHER...");
  const std::string server = std::string("127.0.0.1:") + argv[at];
  const std::string group = argv[at + 1];

  char tmpl[] = "/tmp/call-bench.XXXXXX";
  if (!::mkdtemp(tmpl)) die("no temporary directory");
  const fs::path dir = tmpl;

  std::vector<Subject> subjects;
  subjects.push_back({.label = "/bin/true", .argv = {"/bin/true"}, .work = dir, .runtime = {}});
  for (int i = at + 2; i < argc; ++i) {
    const fs::path own = dir / std::to_string(i - at - 1);
    Subject s{.label = argv[i],
              .argv = {argv[i], server, group},
              .work = own / "work",
              .runtime = own / "run"};
    fs::create_directories(s.work);
    fs::create_directory(s.runtime);
    fs::permissions(s.runtime, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(s.work / "group.id", std::ios::binary) << "0 " << group << "\r\n";
    // The group line at the newest article, and a keeper left behind.
    run_once(s);
    remove_articles(s.work);
    subjects.push_back(std::move(s));
  }
  std::vector<ino_t> sockets;
  for (std::size_t i = 1; i < subjects.size(); ++i) sockets.push_back(keeper_socket(subjects[i]));

  std::vector<Times> times(subjects.size());
  for (int r = 0; r < rounds; ++r) time_round(subjects, calls, times);
  for (std::size_t i = 1; i < subjects.size(); ++i) {
    check_quiet(subjects[i]);
    if (keeper_socket(subjects[i]) != sockets[i - 1])
      die(subjects[i].label +
          ": a call found no keeper to join and started its own (a keeper "
          "idle for ARTPULL_KEEP ends: fewer calls a round)");
  }

  std::printf(
      "%d rounds of %d calls each, in turn call by call; per call: median wall (min-max), "
      "CPU\n",
      rounds, calls);
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    const Times& t = times[i];
    const auto [lo, hi] = std::minmax_element(t.wall.begin(), t.wall.end());
    std::printf("%-40s %7.3f ms (%.3f-%.3f), CPU %.3f ms", subjects[i].label.c_str(),
                median(t.wall) * 1e3, *lo * 1e3, *hi * 1e3, median(t.cpu) * 1e3);
    if (i > 0) {
      const auto [rlo, rhi] = std::minmax_element(t.ratio.begin(), t.ratio.end());
      std::printf(", %.2fx /bin/true (%.2f-%.2f)", median(t.ratio), *rlo, *rhi);
    }
    std::printf("\n");
  }
  fs::remove_all(dir);
  return 0;
}
