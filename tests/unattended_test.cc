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
#include <optional>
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

  // A list of one group, an empty batch file and the article "art" the
  // fetcher (which does nothing) leaves; returns the list.
  std::string put_one_article() const {
    const std::string list = fixed() ? "g1 a\r\n" : "SERVER=s\r\ng1 a\r\n";
    put("groups.id", list);
    put("news.dmp", "");
    put("art", "an article");
    return list;
  }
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

// The fetcher is told that it works inside the run, by the locked
// directory's device and inode: a fetcher that takes the lock itself when
// started by hand must not take it from its own driver. A word of that name
// in the driver's own environment is replaced.
TEST_P(Lock, TheFetcherIsToldItWorksInsideTheRun) {
  Scene s(GetParam());
  s.put("groups.id", s.fixed() ? "g1 a\r\ng2 b\r\n" : "SERVER=s\r\ng1 a\r\ng2 b\r\n");
  const std::string fetcher = s.fixed() ? "bin/artpull.exe" : "bin/fetch";
  const std::string told = s.dir.a("told");
  ASSERT_EQ(::unlink((s.dir.root() + "/" + fetcher).c_str()), 0);
  th::write_file(s.dir.root() + "/" + fetcher,
                 "#!/bin/sh\nprintf '%s\\n' \"${TOLVERA_RUN_DIR-unset}\" >>'" + told + "'\n", 0755);
  th::RunSpec spec = s.spec();
  spec.env.push_back({"TOLVERA_RUN_DIR", "1:2"});
  auto r = th::run(spec);
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  struct stat st;
  ASSERT_EQ(::stat(s.dir.work().c_str(), &st), 0);
  const std::string token = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  EXPECT_EQ(th::read_file(told), token + "\n" + token + "\n");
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

// ---- opens that cannot wait ---------------------------------------------------------------

class SwappedArticle : public ::testing::TestWithParam<Driver> {};

// Another process puts a FIFO in place of an article after the search has
// seen a regular file: the seam does it just before the article's open.
// Every open of it, the access fallback's too, is refused without waiting.
TEST_P(SwappedArticle, ForAFifoBetweenTheSearchAndTheOpenIsRefusedAtOnce) {
  Scene s(GetParam());
  const std::string list = s.put_one_article();
  const int n = th::count_before(s.trace_run(), "open", "open", "art") + 1;
  s.put_one_article();
  th::RunSpec spec = s.faulty({.plan = "open:" + std::to_string(n) + ":fifo"});
  spec.timeout_ms = 4000;  // the guard: an open that waits for a peer hangs the run
  auto r = th::run(spec);
  ASSERT_FALSE(r.timed_out) << r.describe();
  EXPECT_TRUE(r.exited_with(s.denied_number())) << r.describe();
  EXPECT_EQ(s.report_number(r), s.denied_number()) << r.describe();
  EXPECT_EQ(s.get("news.dmp"), "");
  EXPECT_EQ(s.get("groups.id"), list);
  struct stat st;
  ASSERT_EQ(::lstat(s.dir.w("art").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the seam put no FIFO there";
}

INSTANTIATE_TEST_SUITE_P(Both, SwappedArticle, ::testing::ValuesIn(kBoth), driver_name);

struct WaitingOpenCase {
  Driver driver;
  int sig;
};
void PrintTo(const WaitingOpenCase& c, std::ostream* os) {
  *os << name_of(c.driver) << " " << sigabbrev_np(c.sig);
}

class BreakDuringAnOpen : public ::testing::TestWithParam<WaitingOpenCase> {};

// An open that waits (the seam's stand-in for a file system that does not
// answer) is where the break comes: the signal is sent once the trace shows
// the article's open begun, and the run ends as at any break, the batch and
// the article as they were.
TEST_P(BreakDuringAnOpen, EndsTheRunAsABreak) {
  const auto& c = GetParam();
  Scene s(c.driver);
  const std::string list = s.put_one_article();
  const int n = th::count_before(s.trace_run(), "open", "open", "art") + 1;
  s.put_one_article();
  const std::string trace = s.dir.a("hang.trace");
  th::RunSpec spec = th::in_shell(
      s.faulty({.plan = "open:" + std::to_string(n) + ":hang", .trace = trace}),
      "p=$$; (until grep -qx 'open art' '" + trace + "' 2>/dev/null; do sleep 0.01; done; kill -" +
          std::to_string(c.sig) + " $p) & exec \"$0\" \"$@\"");
  spec.timeout_ms = 6000;  // the guard: an open retried after the break waits for ever
  auto r = th::run(spec);
  ASSERT_FALSE(r.timed_out) << r.describe();
  ASSERT_TRUE(r.exited_with(255)) << r.describe();
  if (s.fixed()) {
    EXPECT_EQ(r.out, "\n*Unterbrochen*\n");
  } else {
    EXPECT_EQ(r.out, "s a\n\n.^C\n");  // the article's dot, then the break
  }
  EXPECT_EQ(s.get("news.dmp"), "");
  EXPECT_EQ(s.get("art"), "an article");
  EXPECT_EQ(s.get("groups.id"), list);
}

INSTANTIATE_TEST_SUITE_P(Signals, BreakDuringAnOpen,
                         ::testing::Values(WaitingOpenCase{Driver::kTolvera, SIGTERM},
                                           WaitingOpenCase{Driver::kTolvera, SIGHUP},
                                           WaitingOpenCase{Driver::kTolvera, SIGINT},
                                           WaitingOpenCase{Driver::kTolvera2, SIGTERM},
                                           WaitingOpenCase{Driver::kTolvera2, SIGHUP},
                                           WaitingOpenCase{Driver::kTolvera2, SIGINT}),
                         [](const auto& info) {
                           return std::string(name_of(info.param.driver)) + "_" +
                                  sigabbrev_np(info.param.sig);
                         });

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

// No program is a fetcher that could not be started: the run goes through
// the list as written, and the status must not tell cron that all went well.
TEST(ExitStatus, Tolvera2WithoutAProgramBatchesAndSaysAFetchFailed) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    SCOPED_TRACE(args.size());
    Scene s(Driver::kTolvera2);
    s.put("groups.id", "SERVER=s\r\ng1 a\r\ng2 b\r\n");
    s.put("art", "an article");
    auto r = th::run(s.spec(args));
    ASSERT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.out, "s a\n\n.\ns b\n\n\n");
    EXPECT_EQ(s.get("groups.id"), "SERVER=s\r\ng1 a\r\ng2 b\r\n");
    EXPECT_EQ(s.get("news.dmp"), th::batch_entry("an article"));
    EXPECT_TRUE(s.calls().empty());
  }
}

// ---- what went wrong, in words, on standard error -------------------------------------------

enum class Setup { kNone, kHoldLock };

struct WordsCase {
  const char* what;
  Driver driver;
  std::optional<std::string> list;  // groups.id; none: no such file
  std::vector<std::string> args;    // none: the driver's own
  std::string fault;                // a plan for the seam build
  std::vector<th::Call> plan;
  Setup setup;
  bool input_ends;  // tolvera's standard input is the null device
  int status;
  bool report;      // a failure report on standard output, numbered as the status
  std::string err;  // standard error, word for word
  std::optional<std::string> comspec = std::nullopt;
};
void PrintTo(const WordsCase& c, std::ostream* os) {
  *os << c.what;
}

class Words : public ::testing::TestWithParam<WordsCase> {};

// The report on standard output stays exactly as it is (the other tests
// hold its bytes); beside it, one line names the cause.
TEST_P(Words, NameTheCauseBesideTheReport) {
  const auto& c = GetParam();
  Scene s(c.driver);
  if (c.list) s.put("groups.id", *c.list);
  s.put("art", "an article");
  s.plan(c.plan);
  const std::vector<std::string> args = c.args.empty() ? s.program().args : c.args;
  th::RunSpec spec = c.fault.empty() ? s.spec(args) : s.faulty({.plan = c.fault}, args);
  if (c.input_ends) spec.stdin_mode = th::StdinMode::kDevNull;
  if (c.comspec) spec.comspec = c.comspec;
  int held = -1;
  if (c.setup == Setup::kHoldLock) {
    held = ::open(s.dir.work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  }
  auto r = th::run(spec);
  if (held >= 0) ::close(held);
  ASSERT_TRUE(r.exited_with(c.status)) << r.describe();
  EXPECT_EQ(s.report_number(r), c.report ? c.status : -1) << r.describe();
  EXPECT_EQ(r.err, c.err);
}

const std::string kLfLines =
    ": the group list groups.id needs CR LF line ends, but its first line runs to the end of "
    "the file (LF line ends read as one line); convert it with: sed -i 's/\\r*$/\\r/' "
    "groups.id\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, Words,
    ::testing::Values(
        WordsCase{"tolvera_no_list",
                  Driver::kTolvera,
                  std::nullopt,
                  {},
                  "",
                  {},
                  Setup::kNone,
                  false,
                  53,
                  true,
                  "tolvera: cannot open the group list groups.id: No such file or directory\n"},
        WordsCase{"tolvera2_no_list",
                  Driver::kTolvera2,
                  std::nullopt,
                  {},
                  "",
                  {},
                  Setup::kNone,
                  false,
                  2,
                  true,
                  "tolvera2: cannot open the group list groups.id: No such file or directory\n"},
        WordsCase{"tolvera2_no_named_list",
                  Driver::kTolvera2,
                  std::nullopt,
                  {t2::kFetch, "feeds/news.lst"},
                  "",
                  {},
                  Setup::kNone,
                  false,
                  3,
                  true,
                  "tolvera2: cannot open the group list feeds/news.lst: No such file or "
                  "directory\n"},
        // The server line is the whole file; the first group read finds nothing.
        WordsCase{"tolvera_lf_list",
                  Driver::kTolvera,
                  "news.example\nnew alt.test\n",
                  {""},
                  "",
                  {},
                  Setup::kNone,
                  false,
                  62,
                  true,
                  "tolvera" + kLfLines},
        // With a server given, the whole file is one group line and the run completes.
        WordsCase{"tolvera_lf_list_with_server",
                  Driver::kTolvera,
                  "new alt.a\nnew alt.b\n",
                  {},
                  "",
                  {th::Call()},
                  Setup::kNone,
                  false,
                  0,
                  false,
                  "tolvera" + kLfLines},
        // One server line, then an empty group: no report at all.
        WordsCase{"tolvera2_lf_list",
                  Driver::kTolvera2,
                  "SERVER=news.example\nnew alt.test\n",
                  {},
                  "",
                  {th::Call()},
                  Setup::kNone,
                  false,
                  0,
                  false,
                  "tolvera2" + kLfLines},
        WordsCase{"tolvera2_lf_inside_a_crlf_line_is_no_lf_list",
                  Driver::kTolvera2,
                  "SERVER=s\nx\r\ng1 a\r\n",
                  {},
                  "",
                  {th::Call(), th::Call()},
                  Setup::kNone,
                  false,
                  0,
                  false,
                  ""},
        WordsCase{"tolvera_lf_inside_a_crlf_line_is_no_lf_list",
                  Driver::kTolvera,
                  "g1\na\r\ng2 b\r\n",
                  {},
                  "",
                  {th::Call(), th::Call()},
                  Setup::kNone,
                  false,
                  0,
                  false,
                  ""},
        WordsCase{"tolvera_input_ended",
                  Driver::kTolvera,
                  "g1 a\r\n",
                  {},
                  "",
                  {},
                  Setup::kNone,
                  true,
                  255,
                  false,
                  "tolvera: the run stopped because standard input ended; a run without a "
                  "terminal needs an input that never ends: give it </dev/zero or a "
                  "never-ending pipe\n"},
        WordsCase{"tolvera_lock_held",
                  Driver::kTolvera,
                  "g1 a\r\n",
                  {},
                  "",
                  {},
                  Setup::kHoldLock,
                  false,
                  70,
                  true,
                  "tolvera: another run holds the lock on this directory; this run touched "
                  "nothing\n"},
        WordsCase{"tolvera2_lock_held",
                  Driver::kTolvera2,
                  "g1 a\r\n",
                  {},
                  "",
                  {},
                  Setup::kHoldLock,
                  false,
                  5,
                  true,
                  "tolvera2: another run holds the lock on this directory; this run touched "
                  "nothing\n"},
        // The third write is the article's header.
        WordsCase{"tolvera_disk_full",
                  Driver::kTolvera,
                  "g1 a\r\n",
                  {},
                  "write:3:short",
                  {th::Call()},
                  Setup::kNone,
                  false,
                  61,
                  true,
                  "tolvera: cannot write to the batch file news.dmp: No space left on device\n"},
        WordsCase{"tolvera2_disk_full",
                  Driver::kTolvera2,
                  "g1 a\r\n",
                  {},
                  "write:3:short",
                  {th::Call()},
                  Setup::kNone,
                  false,
                  101,
                  true,
                  "tolvera2: cannot write to the batch file news.dmp: No space left on "
                  "device\n"},
        WordsCase{"tolvera_article_not_removable",
                  Driver::kTolvera,
                  "g1 a\r\n",
                  {},
                  "remove:2:13",
                  {th::Call()},
                  Setup::kNone,
                  false,
                  75,
                  true,
                  "tolvera: cannot remove the article file art: Permission denied\n"},
        WordsCase{"tolvera_exchange_left_empty",
                  Driver::kTolvera,
                  "g1 a\r\n",
                  {},
                  "",
                  {th::Call().ex("")},
                  Setup::kNone,
                  false,
                  62,
                  true,
                  "tolvera: the fetcher left the exchange file group.id empty; it must leave the "
                  "group's line there\n"},
        WordsCase{"tolvera_server_line_only",
                  Driver::kTolvera,
                  "news.example\r\n",
                  {""},
                  "",
                  {},
                  Setup::kNone,
                  false,
                  62,
                  true,
                  "tolvera: the group list groups.id ends before its first group line\n"},
        WordsCase{"tolvera_no_interpreter",
                  Driver::kTolvera,
                  "g1 a\r\n",
                  {},
                  "",
                  {},
                  Setup::kNone,
                  false,
                  5,
                  true,
                  "tolvera: cannot start the command interpreter /nonexistent/sh: No such file "
                  "or directory\n",
                  "/nonexistent/sh"},
        WordsCase{"tolvera_command_too_long",
                  Driver::kTolvera,
                  "g " + std::string(200000, 'a') + "\r\n",
                  {},
                  "",
                  {},
                  Setup::kNone,
                  false,
                  5,
                  true,
                  "tolvera: the command for artpull.exe is longer than the system takes; nothing "
                  "was started\n"},
        WordsCase{"tolvera2_list_is_a_work_file",
                  Driver::kTolvera2,
                  std::nullopt,
                  {t2::kFetch, "news.dmp"},
                  "",
                  {},
                  Setup::kNone,
                  false,
                  5,
                  true,
                  "tolvera2: the group list news.dmp is one of the run's own work files "
                  "(groups.tmp, group.id, news.dmp); the run would lose it, so nothing was "
                  "touched\n"},
        WordsCase{"tolvera2_no_fetcher",
                  Driver::kTolvera2,
                  "SERVER=s\r\ng1 a\r\ng2 b\r\n",
                  {""},
                  "",
                  {},
                  Setup::kNone,
                  false,
                  1,
                  false,
                  "tolvera2: no fetcher program given (the first argument): nothing was "
                  "fetched, and every group line was kept as it was\n"},
        WordsCase{"tolvera_all_well",
                  Driver::kTolvera,
                  "g1 a\r\n",
                  {},
                  "",
                  {th::Call()},
                  Setup::kNone,
                  false,
                  0,
                  false,
                  ""},
        WordsCase{"tolvera2_all_well",
                  Driver::kTolvera2,
                  "g1 a\r\n",
                  {},
                  "",
                  {th::Call()},
                  Setup::kNone,
                  false,
                  0,
                  false,
                  ""}),
    [](const auto& info) { return std::string(info.param.what); });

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
