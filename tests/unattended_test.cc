// Runs that nobody watches, for both drivers: one run per directory, the
// caller's own files left alone, work files that are no regular files, exit
// statuses that tell what happened, an orderly end when memory runs out, and
// breaks that act at once.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "tests/tolvera2_support.h"
#include "tests/tolvera_fixture.h"

namespace {

enum class Driver { kTolvera, kTolvera2 };

const char* name_of(Driver d) {
  return d == Driver::kTolvera ? "tolvera" : "tolvera2";
}

// A working directory of either driver, and what that driver says.
struct Scene : th::Work {
  Driver driver;

  explicit Scene(Driver d)
      : th::Work(d == Driver::kTolvera ? tv::kTolvera : t2::kTolvera2), driver(d) {}

  bool fixed() const { return driver == Driver::kTolvera; }

  // The error number of the failure report that `r` shows; -1 when none.
  int report_number(const th::RunResult& r) const {
    return fixed() ? tv::report_number(r.out) : t2::report_number(r.out);
  }
  // The conflict of two runs in one directory, in the driver's words.
  int conflict_number() const { return fixed() ? tv::number_of("Zugriff nicht gestattet") : 5; }
  // An access the system refuses.
  int denied_number() const { return fixed() ? tv::number_of("Pfad-/Datei-Zugriffsfehler") : 5; }
};

const std::vector<Driver> kBoth = {Driver::kTolvera, Driver::kTolvera2};

std::string driver_name(const ::testing::TestParamInfo<Driver>& info) {
  return name_of(info.param);
}

// ---- one run per working directory ---------------------------------------------------

class Lock : public ::testing::TestWithParam<Driver> {};

TEST_P(Lock, RunWhileTheDirectoryIsLockedEndsAtOnceTouchingNothing) {
  Scene s(GetParam());
  s.put("groups.id", "g1 a\r\n");
  s.put("groups.tmp", "left over\r\n");
  s.put("group.id", "an exchange from before\r\n");
  s.put("art", "an article");
  s.plan({th::Call().ex("g1 a 1\r\n")});
  const auto before = s.snapshot();

  int held = ::open(s.dir.work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto r = s.run();
  EXPECT_TRUE(r.exited_with(s.conflict_number())) << r.describe();
  EXPECT_EQ(s.report_number(r), s.conflict_number()) << r.describe();
  EXPECT_EQ(s.snapshot(), before);
  EXPECT_TRUE(s.calls().empty());

  ::close(held);
  r = s.run();
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(s.get("groups.id"), "g1 a 1\r\n");
  EXPECT_EQ(s.get("news.dmp"), th::batch_entry("an article"));
  EXPECT_FALSE(s.has("groups.tmp"));
}

// A run that is still fetching keeps a second one, of either driver, out.
TEST_P(Lock, OverlappingRunsOfEitherDriverAreKeptApart) {
  Scene first(GetParam());
  first.put("groups.id", first.fixed() ? "g1 a\r\n" : "SERVER=s\r\ng1 a\r\n");
  first.plan(
      {th::Call().ex("g1 a 1\r\n").put("ready.mk", "").await("go.mk", 6000).gen("art", 100)});
  th::RunResult first_run;
  std::thread running([&] { first_run = first.run(); });
  for (int i = 0; i < 400 && !first.has("ready.mk"); ++i) ::usleep(10000);
  ASSERT_TRUE(first.has("ready.mk"));

  // The other driver in the same directory, while the first one waits.
  Scene second(GetParam() == Driver::kTolvera ? Driver::kTolvera2 : Driver::kTolvera);
  th::RunSpec other = second.spec();
  other.cwd = first.dir.work();
  auto r = th::run(other);
  first.put("go.mk", "");
  running.join();
  EXPECT_TRUE(r.exited_with(second.conflict_number())) << r.describe();
  EXPECT_EQ(second.report_number(r), second.conflict_number()) << r.describe();
  ASSERT_TRUE(first_run.exited_with(0)) << first_run.describe();
  EXPECT_EQ(first.calls().size(), 1u);
  EXPECT_EQ(first.get("news.dmp"), th::batch_entry(fake::pattern_bytes("art", 100)));
}

// Where the file system cannot lock (as some network file systems), the run
// goes on unlocked; any other failure of the lock is reported like that of a
// file operation.
TEST_P(Lock, FileSystemThatCannotLockLetsTheRunGoOn) {
  for (int err : {ENOLCK, EOPNOTSUPP, EINVAL, EIO}) {
    SCOPED_TRACE(strerrorname_np(err));
    Scene s(GetParam());
    s.put("groups.id", "g1 a\r\n");
    s.plan({th::Call().ex("g1 a 1\r\n")});
    auto r = th::run(s.faulty({.plan = "lock:1:" + std::to_string(err)}));
    if (err == EIO) {
      const int number = s.fixed() ? tv::number_of("Geräte-E/A-Fehler") : 162;
      EXPECT_TRUE(r.exited_with(number)) << r.describe();
      EXPECT_EQ(s.report_number(r), number) << r.describe();
      EXPECT_EQ(s.get("groups.id"), "g1 a\r\n");
    } else {
      EXPECT_TRUE(r.exited_with(0)) << r.describe();
      EXPECT_EQ(s.get("groups.id"), "g1 a 1\r\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Both, Lock, ::testing::ValuesIn(kBoth), driver_name);

// ---- the caller's own files ------------------------------------------------------------

class CallerFiles : public ::testing::TestWithParam<Driver> {};

// `tolvera <keys >runlog 2>errlog` in the news directory: names without a dot,
// held open by the driver itself, and never articles.
TEST_P(CallerFiles, StandardStreamsInTheWorkDirectoryAreKept) {
  Scene s(GetParam());
  s.put("groups.id", s.fixed() ? "g1 a\r\n" : "SERVER=s\r\ng1 a\r\n");
  s.put("keys", tv::quiet_keys());
  s.plan({th::Call().out("fetched\n").gen("art", 10)});
  auto r = th::run(th::in_shell(s.spec(), "exec \"$0\" \"$@\" <keys >runlog 2>errlog"));
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(s.get("keys"), tv::quiet_keys());
  ASSERT_TRUE(s.has("runlog"));
  EXPECT_NE(s.get("runlog")->find("fetched"), std::string::npos);
  EXPECT_TRUE(s.has("errlog"));
  EXPECT_EQ(s.get("news.dmp"), th::batch_entry(fake::pattern_bytes("art", 10)));
}

INSTANTIATE_TEST_SUITE_P(Both, CallerFiles, ::testing::ValuesIn(kBoth), driver_name);

// ---- work files that are no regular files ----------------------------------------------------

enum class Planted { kFifo, kLinkToDevNull };

struct PlantedCase {
  const char* what;
  Driver driver;
  std::string name;
  Planted planted;
  bool fails;                          // otherwise the driver replaces or removes what it found
  std::vector<std::string> args = {};  // none: the driver's own
};
void PrintTo(const PlantedCase& c, std::ostream* os) {
  *os << c.what;
}

class NotRegular : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(NotRegular, NeverWaitsAndNeverFeedsArticlesIntoIt) {
  const auto& c = GetParam();
  Scene s(c.driver);
  const std::string list = "g1 a\r\n";
  if (c.name != "groups.id") s.put("groups.id", list);
  s.put("art", "an article");
  if (c.planted == Planted::kFifo) {
    ASSERT_EQ(::mkfifo(s.dir.w(c.name).c_str(), 0644), 0);
  } else {
    ASSERT_EQ(::symlink("/dev/null", s.dir.w(c.name).c_str()), 0);
  }
  th::RunSpec spec = c.args.empty() ? s.spec() : s.spec(c.args);
  spec.timeout_ms = 4000;  // a FIFO that is waited on hangs the run: the guard
  auto r = th::run(spec);
  ASSERT_FALSE(r.timed_out) << r.describe();
  if (c.fails) {
    EXPECT_TRUE(r.exited_with(s.denied_number())) << r.describe();
    EXPECT_EQ(s.report_number(r), s.denied_number()) << r.describe();
    EXPECT_EQ(s.get("art"), "an article");
    if (c.name != "groups.id") {
      EXPECT_EQ(s.get("groups.id"), list);
    }
  } else {
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(s.get("news.dmp"), th::batch_entry("an article"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NotRegular,
    ::testing::Values(
        PlantedCase{"tolvera_list_fifo", Driver::kTolvera, "groups.id", Planted::kFifo, true},
        PlantedCase{"tolvera_new_list_fifo", Driver::kTolvera, "groups.tmp", Planted::kFifo, true},
        PlantedCase{"tolvera_exchange_fifo_replaced", Driver::kTolvera, "group.id", Planted::kFifo,
                    false},
        PlantedCase{"tolvera_batch_fifo", Driver::kTolvera, "news.dmp", Planted::kFifo, true},
        PlantedCase{"tolvera_batch_dev_null", Driver::kTolvera, "news.dmp", Planted::kLinkToDevNull,
                    true},
        PlantedCase{"tolvera2_list_fifo", Driver::kTolvera2, "groups.id", Planted::kFifo, true},
        PlantedCase{"tolvera2_named_list_fifo",
                    Driver::kTolvera2,
                    "feed.lst",
                    Planted::kFifo,
                    true,
                    {t2::kFetch, "feed.lst"}},
        PlantedCase{"tolvera2_new_list_fifo_removed", Driver::kTolvera2, "groups.tmp",
                    Planted::kFifo, false},
        PlantedCase{"tolvera2_exchange_fifo_replaced", Driver::kTolvera2, "group.id",
                    Planted::kFifo, false},
        PlantedCase{"tolvera2_batch_fifo", Driver::kTolvera2, "news.dmp", Planted::kFifo, true},
        PlantedCase{"tolvera2_batch_dev_null", Driver::kTolvera2, "news.dmp",
                    Planted::kLinkToDevNull, true}),
    [](const auto& info) { return std::string(info.param.what); });

// A list under a work file's name would be lost by the run itself.
TEST(ListName, Tolvera2RefusesAListThatIsAWorkFile) {
  struct Case {
    const char* what;
    std::string arg;
    std::string file;  // where the list's bytes are
    bool link = false;
  } cases[] = {
      {"the new list", "groups.tmp", "groups.tmp"},
      {"the exchange file, with a directory part", "./group.id", "group.id"},
      {"the batch file", "news.dmp", "news.dmp"},
      {"the new list by another way", "../work/groups.tmp", "groups.tmp"},
      {"a link to the new list", "feed.lst", "groups.tmp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s(Driver::kTolvera2);
    s.put(c.file, "g1 a\r\n");
    if (c.link) {
      ASSERT_EQ(::symlink(c.file.c_str(), s.dir.w(c.arg).c_str()), 0);
    }
    s.put("art", "an article");
    const auto before = s.snapshot();
    auto r = s.run({t2::kFetch, c.arg});
    EXPECT_TRUE(r.exited_with(5)) << r.describe();
    EXPECT_TRUE(t2::is_only_report(r.out, 5)) << r.describe();
    EXPECT_EQ(s.snapshot(), before);
    EXPECT_TRUE(s.calls().empty());
  }
}

// ---- exit statuses ------------------------------------------------------------------------

struct StatusCase {
  const char* what;
  Driver driver;
  std::vector<th::Call> plan;
  int status;
  bool broken = false;  // "*Unterbrochen*" is shown
};
void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.what;
}

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

// The flow is the same whatever a fetch did: every group is fetched and the
// list replaced; only the status tells.
TEST_P(ExitStatus, TellsHowTheFetchesEnded) {
  const auto& c = GetParam();
  Scene s(c.driver);
  const std::string old = "g1 a\r\ng2 b\r\n";
  s.put("groups.id", old);
  // Each fetch moves its group's mark, then ends as the row says.
  std::vector<th::Call> calls;
  for (std::size_t i = 0; i < c.plan.size(); ++i) {
    calls.push_back(th::Call().ex("g" + std::to_string(i + 1) + " moved\r\n"));
    calls.back().line += c.plan[i].line;
  }
  s.plan(calls);
  auto r = s.run();
  ASSERT_TRUE(r.exited_with(c.status)) << r.describe();
  EXPECT_EQ(s.report_number(r), -1) << r.describe();
  EXPECT_EQ(r.out.find("*Unterbrochen*") != std::string::npos, c.broken) << r.describe();
  EXPECT_EQ(s.calls().size(), c.broken ? 1u : 2u);
  // A break keeps the old list; otherwise the run completed.
  EXPECT_EQ(s.get("groups.id"), c.broken ? old : "g1 moved\r\ng2 moved\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExitStatus,
    ::testing::Values(StatusCase{"tolvera_all_fine", Driver::kTolvera, {th::Call(), th::Call()}, 0},
                      StatusCase{"tolvera_one_fetch_failed",
                                 Driver::kTolvera,
                                 {th::Call().exit_status(3), th::Call()},
                                 1},
                      StatusCase{"tolvera_fetcher_killed",
                                 Driver::kTolvera,
                                 {th::Call(), th::Call().die_by(SIGTERM)},
                                 1},
                      StatusCase{"tolvera_fetcher_interrupted",
                                 Driver::kTolvera,
                                 {th::Call().die_by(SIGINT), th::Call()},
                                 255,
                                 true},
                      StatusCase{"tolvera_shell_says_interrupted",
                                 Driver::kTolvera,
                                 {th::Call().exit_status(130), th::Call()},
                                 255,
                                 true},
                      StatusCase{
                          "tolvera2_all_fine", Driver::kTolvera2, {th::Call(), th::Call()}, 0},
                      StatusCase{"tolvera2_one_fetch_failed",
                                 Driver::kTolvera2,
                                 {th::Call(), th::Call().exit_status(3)},
                                 1},
                      StatusCase{"tolvera2_fetcher_killed",
                                 Driver::kTolvera2,
                                 {th::Call().die_by(SIGINT), th::Call()},
                                 1}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(ExitStatus, Tolvera2WithoutAProgramOnlyBatchesAndSucceeds) {
  Scene s(Driver::kTolvera2);
  s.put("groups.id", "g1 a\r\n");
  s.put("art", "an article");
  auto r = th::run(s.spec({""}));
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(s.get("news.dmp"), th::batch_entry("an article"));
}

// ---- out of memory and fatal signals --------------------------------------------------------

constexpr unsigned kLineModes = ICANON | ECHO;

struct MemoryCase {
  const char* what;
  Driver driver;
  std::string report;  // how the report begins
  int status;
};
void PrintTo(const MemoryCase& c, std::ostream* os) {
  *os << c.what;
}

class OutOfMemory : public ::testing::TestWithParam<MemoryCase> {};

// An allocation that fails while the terminal is in the driver's key mode:
// a report and the run's own end, never an abort that leaves the terminal
// without echo and line mode.
TEST_P(OutOfMemory, IsReportedAndTheTerminalRestored) {
  const auto& c = GetParam();
  Scene s(c.driver);
  s.put("groups.id", "g1 a\r\n");
  th::RunSpec spec = s.faulty({.plan = "read:1:nomem"});  // reading the group list
  th::PtySession pty;
  ASSERT_TRUE(pty.start(spec));
  if (c.driver == Driver::kTolvera) {
    ASSERT_TRUE(pty.wait_for_output(tv::kPrompt)) << fake::to_hex(pty.screen());
    // Past the prompt's pause, which empties away a key typed during it.
    ASSERT_TRUE(pty.wait_for_system_call(SYS_ppoll)) << fake::to_hex(pty.screen());
    pty.type("q");
  }
  auto r = pty.wait_exit(4000);
  ASSERT_TRUE(r.exited_with(c.status)) << r.describe();
  EXPECT_NE(tv::strip_cr(r.out).find(c.report), std::string::npos) << fake::to_hex(r.out);
  EXPECT_EQ(pty.local_modes() & kLineModes, kLineModes);
  EXPECT_EQ(s.get("groups.id"), "g1 a\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Both, OutOfMemory,
    ::testing::Values(MemoryCase{"tolvera", Driver::kTolvera,
                                 "\nSpeicherkapazität reicht nicht aus in Modul TOLVERA", 7},
                      MemoryCase{"tolvera2", Driver::kTolvera2, "Runtime error 203 at ", 203}),
    [](const auto& info) { return std::string(info.param.what); });

// A real memory limit: a line of 64 MiB cannot be held in 48 MiB. Address
// sanitizers reserve far more than that at start and end the process on a
// failed allocation, so this case runs in builds without them.
TEST(OutOfMemory, HugeLineUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs a build without AddressSanitizer";
#else
  Scene s(Driver::kTolvera);
  s.put("groups.id", std::string(64u << 20, 'x'));
  th::RunSpec spec = s.spec();
  spec.rlimits = {{RLIMIT_AS, 48u << 20}};
  auto r = th::run(spec);
  ASSERT_TRUE(r.exited_with(tv::number_of("Speicherkapazität reicht nicht aus"))) << r.describe();
  EXPECT_TRUE(tv::is_report(r.out, "Speicherkapazität reicht nicht aus")) << r.describe();
  EXPECT_EQ(s.get("groups.id")->size(), 64u << 20);
#endif
}

TEST(FatalSignal, TerminalModeIsRestoredBeforeTheProcessDies) {
  Scene s(Driver::kTolvera);  // no group list: the report, then the key prompt
  th::PtySession pty;
  ASSERT_TRUE(pty.start(s.spec()));
  ASSERT_TRUE(pty.wait_for_output(tv::kPrompt)) << fake::to_hex(pty.screen());
  // Past the prompt's pause: in key mode, waiting for the key.
  ASSERT_TRUE(pty.wait_for_system_call(SYS_ppoll)) << fake::to_hex(pty.screen());
  ASSERT_EQ(pty.local_modes() & kLineModes, 0u) << "not in key mode";
  ASSERT_EQ(::kill(pty.pid(), SIGABRT), 0);
  auto r = pty.wait_exit(4000);
  EXPECT_TRUE(r.signaled && r.sig == SIGABRT) << r.describe();
  EXPECT_EQ(pty.local_modes() & kLineModes, kLineModes);
}

// ---- breaks ------------------------------------------------------------------------------------

class BreakWhileWaiting : public ::testing::TestWithParam<int> {};

// Standard input is a pipe that stays open and brings nothing: the Esc check
// waits on it, and a break must end that wait at once.
TEST_P(BreakWhileWaiting, OnAnIdlePipeEndsTheRun) {
  Scene s(Driver::kTolvera);
  s.put("groups.id", "g1 a\r\n");
  // The break comes once the driver sleeps in its wait (ppoll), at most ten
  // seconds on.
  const std::string in_its_wait =
      "i=0; until read -r n _ </proc/$p/syscall 2>/dev/null && [ \"$n\" = " +
      std::to_string(SYS_ppoll) + " ] || [ $i -ge 1000 ]; do sleep 0.01; i=$((i+1)); done; ";
  th::RunSpec sh =
      th::in_shell(s.spec(), "p=$$; (" + in_its_wait + "kill -" + std::to_string(GetParam()) +
                                 " $p) & exec \"$0\" srv");
  sh.stdin_mode = th::StdinMode::kIdlePipe;
  sh.timeout_ms = 15000;  // the guard: without the break the run waits for ever
  auto r = th::run(sh);
  ASSERT_TRUE(r.exited_with(255)) << r.describe();
  EXPECT_EQ(r.out, "\n*Unterbrochen*\n");
  EXPECT_EQ(s.get("groups.id"), "g1 a\r\n");
  EXPECT_TRUE(s.calls().empty());
}

// A termination that comes while the interpreter runs waits for the next
// check, which finds keys waiting on standard input: the break still wins.
TEST(BreakWhileWaiting, ComesBeforeACheckThatHasInputReady) {
  Scene s(Driver::kTolvera);
  s.put("groups.id", "g1 a\r\ng2 b\r\n");
  // The interpreter ends the driver's run from inside, then runs the fetcher.
  th::write_file(s.dir.a("killing-sh"), "#!/bin/sh\nkill -TERM $PPID\nexec /bin/sh \"$@\"\n", 0755);
  th::RunSpec spec = s.spec();
  spec.comspec = s.dir.a("killing-sh");
  auto r = th::run(spec);
  ASSERT_TRUE(r.exited_with(255)) << r.describe();
  EXPECT_EQ(r.out, "\n*Unterbrochen*\n");
  EXPECT_EQ(s.calls().size(), 1u);
  EXPECT_EQ(s.get("groups.id"), "g1 a\r\ng2 b\r\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, BreakWhileWaiting, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
