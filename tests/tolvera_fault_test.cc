// Failures in the middle of the work: a disk that fills up for real, and
// every file operation of a run failed or killed in turn through the fault
// seam, with the invariants that must hold after each.
#include <signal.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "tests/tolvera_fixture.h"

namespace {

using th::count_before;
using th::count_of;
using tv::is_report;

// The entry that stands in the batch file before a run. Comparing it byte for byte afterwards
// shows a cut that removes too much as well as one that removes too little.
const std::string kOne = th::batch_entry("abc");

// ---- a disk that fills up in the middle of an article --------------------------------

TEST(DiskFull, RealSmallFileSystemCutsTheEntryBack) {
  if (!th::running_as_root()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  // The scene runs twice because the length to cut back to differs. With a batch file it is the
  // length of kOne; without one it is zero, and an empty news.dmp stays behind rather than none.
  for (const std::optional<std::string>& before :
       {std::optional<std::string>(kOne), std::optional<std::string>()}) {
    SCOPED_TRACE(before ? "batch file with one entry" : "no batch file");
    th::Work s(tv::kTolvera);
    // The mount comes before any file is written: it covers what the directory held, so files put
    // there earlier would be out of the driver's sight.
    ASSERT_TRUE(s.dir.mount_tmpfs_over_work(64)) << std::strerror(errno);
    s.put("groups.id", "g1 a\r\n");
    if (before) s.put("news.dmp", *before);
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(s.dir.work().c_str(), &vfs), 0);
    // Room for the article, the small work files and a little more: the
    // batch file fills up part-way through the article's body.
    std::uint64_t free_bytes = vfs.f_bavail * vfs.f_frsize;
    // The body's size below is an unsigned subtraction of 16,384, which would wrap to a huge
    // number on a smaller file system. With more than 24,576 bytes free the body has more than
    // 8,192, and the article leaves about four blocks of 4096 for what the run writes.
    ASSERT_GT(free_bytes, 6u * 4096);
    std::string body = fake::pattern_bytes("big", free_bytes - 4 * 4096);
    s.put("big", body);
    auto r = th::run(s.spec());
    ASSERT_TRUE(r.exited_with(tv::number_of("Diskette/Festplatte voll"))) << r.describe();
    EXPECT_TRUE(is_report(r.out, "Diskette/Festplatte voll")) << r.describe();
    EXPECT_EQ(s.get("news.dmp"), before.value_or(""));
    EXPECT_EQ(s.get("big"), body);
    EXPECT_EQ(s.get("groups.id"), "g1 a\r\n");
  }
}

// One failure, placed relative to the article so that a row need not know how many operations come
// before it. The test joins `op`, the absolute number and `action` into a plan such as
// "write:7:short".
struct MidArticleCase {
  const char* what;
  const char* op;  // the operation failed, counted from the article's opening
  int nth;         // 1: the first such operation at or after it
  const char* action;
  std::string message;
  bool entry_kept;  // the entry was complete before the failure
};
// GoogleTest finds this by argument type and prints the case by its label instead of dumping the
// bytes of the struct.
void PrintTo(const MidArticleCase& c, std::ostream* os) {
  *os << c.what;
}

class MidArticle : public ::testing::TestWithParam<MidArticleCase> {};

TEST_P(MidArticle, EntryIsCompleteOrCutBackAndTheArticleStays) {
  const auto& c = GetParam();
  const std::string body = fake::pattern_bytes("big", 20000);  // three rounds
  // Both runs must start from the same files, or the number counted in the trace would point to
  // another operation in the faulty run.
  auto setup = [&](th::Work& s) {
    s.put("groups.id", "g1 a\r\n");
    s.put("news.dmp", kOne);
    s.put("big", body);
  };
  th::Work traced(tv::kTolvera);
  setup(traced);
  auto ops = traced.trace_run();
  ASSERT_EQ(traced.get("news.dmp"), kOne + th::batch_entry(body));
  // A plan counts the operations of one kind from the start of the run, beginning at 1. If five
  // writes came before the opening of "big", nth 2 would give 5 + 2 = 7, the article's second
  // write. For "open" with nth 1 the result is the opening of "big" itself.
  int n = count_before(ops, c.op, "open", "big") + c.nth;

  th::Work s(tv::kTolvera);
  setup(s);
  auto r =
      th::run(s.faulty({.plan = std::string(c.op) + ":" + std::to_string(n) + ":" + c.action}));
  ASSERT_TRUE(r.exited_with(tv::number_of(c.message))) << r.describe();
  EXPECT_TRUE(is_report(r.out, c.message)) << r.describe();
  // A failed close comes after the whole entry is in the file, so entry and article both remain.
  // In the other rows the file must be back at exactly kOne, whichever round failed.
  EXPECT_EQ(s.get("news.dmp"), c.entry_kept ? kOne + th::batch_entry(body) : kOne);
  EXPECT_EQ(s.get("big"), body);
  EXPECT_EQ(s.get("groups.id"), "g1 a\r\n");
}

// A numeric action is the errno the operation fails with, and "short" is a write that is not
// carried out in full. The message depends on the file as well as on errno: 24 (EMFILE) on the
// article gives "Pfad-/Datei-Zugriffsfehler", while ErrnoMessage expects "Zu viele Dateien" for
// the group list.
INSTANTIATE_TEST_SUITE_P(
    Seam, MidArticle,
    ::testing::Values(
        // The header goes out in one write with the first round.
        MidArticleCase{"header_short", "write", 1, "short", "Diskette/Festplatte voll", false},
        MidArticleCase{"header_full", "write", 1, "28", "Diskette/Festplatte voll", false},
        MidArticleCase{"second_round_short", "write", 2, "short", "Diskette/Festplatte voll",
                       false},
        MidArticleCase{"second_round_full", "write", 2, "28", "Diskette/Festplatte voll", false},
        MidArticleCase{"last_round_short", "write", 3, "short", "Diskette/Festplatte voll", false},
        MidArticleCase{"quota", "write", 3, "122", "Diskette/Festplatte voll", false},
        MidArticleCase{"first_read_io", "read", 1, "5", "Geräte-E/A-Fehler", false},
        MidArticleCase{"second_read_io", "read", 2, "5", "Geräte-E/A-Fehler", false},
        MidArticleCase{"length_asked_again", "length", 2, "5", "Geräte-E/A-Fehler", false},
        MidArticleCase{"open_too_many", "open", 1, "24", "Pfad-/Datei-Zugriffsfehler", false},
        MidArticleCase{"open_locked", "open", 1, "16", "Zugriff nicht gestattet", false},
        MidArticleCase{"close_fails", "close", 1, "5", "Geräte-E/A-Fehler", true},
        // The seam's failed deletion leaves the file: its entry goes again,
        // so that the next run appends it once.
        MidArticleCase{"remove_refused", "remove", 1, "13", "Pfad-/Datei-Zugriffsfehler", false},
        MidArticleCase{"remove_gone", "remove", 1, "2", "Datei nicht gefunden", false},
        MidArticleCase{"sync_fails", "sync", 1, "5", "Geräte-E/A-Fehler", false}),
    [](const auto& info) { return info.param.what; });

// ---- error numbers and their messages ------------------------------------------------------

struct ErrnoCase {
  int err;
  std::string message;
};
void PrintTo(const ErrnoCase& c, std::ostream* os) {
  *os << strerrorname_np(c.err);
}

class ErrnoMessage : public ::testing::TestWithParam<ErrnoCase> {};

// A traced run finds which opening is that of groups.id, and a second run on the same files fails
// just that one with the errno of the row. The empty fetch log shows that the run ended before a
// fetcher was started.
TEST_P(ErrnoMessage, OpeningTheGroupListFails) {
  th::Work traced(tv::kTolvera);
  traced.put("groups.id", "g1 a\r\n");
  auto ops = traced.trace_run();
  int n = count_before(ops, "open", "open", "groups.id") + 1;
  th::Work s(tv::kTolvera);
  s.put("groups.id", "g1 a\r\n");
  auto r = th::run(
      s.faulty({.plan = "open:" + std::to_string(n) + ":" + std::to_string(GetParam().err)}));
  ASSERT_TRUE(r.exited_with(tv::number_of(GetParam().message))) << r.describe();
  EXPECT_TRUE(is_report(r.out, GetParam().message)) << r.describe();
  EXPECT_EQ(s.get("groups.id"), "g1 a\r\n");
  EXPECT_TRUE(th::read_fetch_log(s.dir.work()).empty());
}

// Several errno values share a message, so the exit status alone does not tell them apart. The
// tests are named after the errno, and since GoogleTest refuses duplicate names, two rows must not
// hold the same number.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrnoMessage,
    ::testing::Values(
        ErrnoCase{ENOENT, "Datei nicht gefunden"}, ErrnoCase{ENOTDIR, "Pfad nicht gefunden"},
        ErrnoCase{EMFILE, "Zu viele Dateien"}, ErrnoCase{ENFILE, "Zu viele Dateien"},
        ErrnoCase{EACCES, "Pfad-/Datei-Zugriffsfehler"},
        ErrnoCase{EPERM, "Pfad-/Datei-Zugriffsfehler"},
        ErrnoCase{EISDIR, "Pfad-/Datei-Zugriffsfehler"},
        ErrnoCase{EBUSY, "Zugriff nicht gestattet"}, ErrnoCase{ETXTBSY, "Zugriff nicht gestattet"},
        ErrnoCase{EAGAIN, "Zugriff nicht gestattet"}, ErrnoCase{EROFS, "Zugriff nicht gestattet"},
        ErrnoCase{ENOMEDIUM, "Diskette nicht bereit"}, ErrnoCase{ENXIO, "Diskette nicht bereit"},
        ErrnoCase{ENODEV, "Diskette nicht bereit"}, ErrnoCase{EMEDIUMTYPE, "Datenträgerfehler"},
        ErrnoCase{EIO, "Geräte-E/A-Fehler"}, ErrnoCase{ESTALE, "Geräte-E/A-Fehler"},
        ErrnoCase{ETIMEDOUT, "Geräte-E/A-Fehler"}, ErrnoCase{EREMOTEIO, "Geräte-E/A-Fehler"},
        ErrnoCase{ENOLINK, "Geräte-E/A-Fehler"}, ErrnoCase{EUCLEAN, "Geräte-E/A-Fehler"},
        ErrnoCase{ENOSPC, "Diskette/Festplatte voll"},
        ErrnoCase{EDQUOT, "Diskette/Festplatte voll"}, ErrnoCase{EFBIG, "Diskette/Festplatte voll"},
        ErrnoCase{ENAMETOOLONG, "Unzulässiger Dateiname"},
        ErrnoCase{EINVAL, "Unzulässiger Dateiname"}, ErrnoCase{EILSEQ, "Unzulässiger Dateiname"},
        ErrnoCase{ELOOP, "Unzulässiger Dateiname"},
        ErrnoCase{EADDRNOTAVAIL, "Pfad-/Datei-Zugriffsfehler"}),
    [](const auto& info) { return std::string(strerrorname_np(info.param.err)); });

// ---- every operation of a run, failed or killed ----------------------------------------------

const std::string kOldList = "g1 a\r\ng2 b\r\n";
// What a finished run leaves: the first fetcher call adds " 17" to its line and the second returns
// its line as it was. A reader may see this list or the old one, but no mixture.
const std::string kNewList = "g1 a 17\r\ng2 b\r\n";
// Articles by the fetcher call that makes them (a1 is empty: it never has an entry).
const std::vector<std::pair<std::size_t, std::string>> kArticles = {{1, "a2"}, {2, "b1"}};

// These sizes must agree with the gen() calls in sweep_setup, because the checks rebuild the
// expected bodies from name and size.
std::uint64_t article_size(const std::string& name) {
  return name == "a2" ? 9000 : 100;
}

// The first nine bytes of kNewList are "g1 a 17\r\n", the line the first call hands back. The
// second call sets no line, so "g2 b" passes through.
void sweep_setup(const th::Work& s) {
  s.put("groups.id", kOldList);
  s.put("news.dmp", kOne);
  s.put(th::kPlanFile,
        th::plan_text({th::Call().ex(kNewList.substr(0, 9)).gen("a1", 0).gen("a2", 9000),
                       th::Call().gen("b1", 100)}));
}

// What must hold after any failure or death. With `torn_allowed`, the batch
// file may end in a torn entry (a killed run); otherwise it must be clean.
void check_invariants(const th::Work& s, bool torn_allowed) {
  // A failed ASSERT leaves this function but not the test that called it, so a sweep goes on with
  // its next operation. The checks that follow need the value that the assertion has proved to be
  // there.
  auto list = s.get("groups.id");
  ASSERT_TRUE(list.has_value()) << "no group list";
  EXPECT_TRUE(*list == kOldList || *list == kNewList) << fake::to_hex(*list);
  auto dmp = s.get("news.dmp");
  ASSERT_TRUE(dmp.has_value()) << "batch file gone";
  auto b = th::parse_batch(*dmp);
  if (!torn_allowed) {
    EXPECT_TRUE(b.clean) << "torn batch: " << dmp->size() << " bytes";
  }
  ASSERT_FALSE(b.entries.empty());
  EXPECT_EQ(b.entries[0].body, "abc");
  std::multiset<std::string> bodies;
  for (std::size_t i = 1; i < b.entries.size(); ++i) bodies.insert(b.entries[i].body);
  // The number of fetcher calls tells which articles can exist by now: after one call a2 must be
  // somewhere, but b1 is not yet expected.
  std::size_t fetched = th::read_fetch_log(s.dir.work()).size();
  for (const auto& [call, name] : kArticles) {
    std::string body = fake::pattern_bytes(name, article_size(name));
    auto file = s.get(name);
    if (file) {
      EXPECT_EQ(*file, body) << name << " changed";
    }
    // An article may be a file, an entry or both, as after a kill between the append and the
    // deletion. Being neither means that it was lost.
    if (fetched >= call) {
      EXPECT_TRUE(file || bodies.count(body)) << name << " lost";
    }
    // Erasing by value removes all equal entries, so what is left at the end is a body that
    // belongs to no article. Copies of an article are not counted.
    bodies.erase(body);
  }
  EXPECT_TRUE(bodies.empty()) << "entries that are no article";
}

TEST(Sweep, CleanRunOfTheSweepScene) {
  th::Work s(tv::kTolvera);
  sweep_setup(s);
  auto ops = s.trace_run();
  // Guards the sweeps below, which take their number of rounds from a trace: with too few traced
  // operations they would pass while testing next to nothing.
  EXPECT_GT(ops.size(), 20u);
  EXPECT_EQ(s.get("groups.id"), kNewList);
  EXPECT_EQ(s.get("news.dmp"), kOne + th::batch_entry(fake::pattern_bytes("a2", 9000)) +
                                   th::batch_entry(fake::pattern_bytes("b1", 100)));
  EXPECT_EQ(th::list_dir(s.dir.work()),
            (std::vector<std::string>{"fetch.log", "fetch.plan", "groups.id", "news.dmp"}));
}

std::vector<th::TraceOp> sweep_trace() {
  th::Work s(tv::kTolvera);
  sweep_setup(s);
  return s.trace_run();
}

// Each round fails one operation, whatever its kind, in a fresh directory. The message depends on
// the operation, so the status is compared with the number of the report that was printed; without
// a report that number is -1, which no exit status equals.
TEST(Sweep, EveryOperationFailing) {
  auto ops = sweep_trace();
  ASSERT_FALSE(ops.empty());
  for (std::size_t i = 1; i <= ops.size(); ++i) {
    SCOPED_TRACE("any:" + std::to_string(i) + ":5 (" + ops[i - 1].op + " " + ops[i - 1].name + ")");
    th::Work s(tv::kTolvera);
    sweep_setup(s);
    auto r = th::run(s.faulty({.plan = "any:" + std::to_string(i) + ":5"}));
    ASSERT_TRUE(r.exited_with(tv::report_number(r.out))) << r.describe();
    // Counter output may stand before the report when an article was batched before the failure,
    // so only the end of the output is checked.
    EXPECT_TRUE(tv::ends_with_report(r.out)) << r.describe();
    check_invariants(s, false);
  }
}

TEST(Sweep, EveryWriteShort) {
  auto ops = sweep_trace();
  int writes = count_of(ops, "write");
  ASSERT_GT(writes, 0);
  for (int j = 1; j <= writes; ++j) {
    SCOPED_TRACE("write:" + std::to_string(j) + ":short");
    th::Work s(tv::kTolvera);
    sweep_setup(s);
    auto r = th::run(s.faulty({.plan = "write:" + std::to_string(j) + ":short"}));
    // A write that falls short counts as a full disk whichever file it was for, so one message
    // fits all rounds here.
    ASSERT_TRUE(r.exited_with(tv::number_of("Diskette/Festplatte voll"))) << r.describe();
    EXPECT_TRUE(tv::ends_with_report(r.out, "Diskette/Festplatte voll")) << r.describe();
    check_invariants(s, false);
  }
}

// A kill leaves no chance to clean up, so the first check allows a torn entry at the end of the
// batch file. The next run gets no fault plan and must cut that entry, append the article that is
// still there and finish with status 0.
TEST(Sweep, EveryOperationKilledThenTheNextRunRecovers) {
  auto ops = sweep_trace();
  ASSERT_FALSE(ops.empty());
  for (std::size_t i = 1; i <= ops.size(); ++i) {
    SCOPED_TRACE("any:" + std::to_string(i) + ":kill (" + ops[i - 1].op + " " + ops[i - 1].name +
                 ")");
    th::Work s(tv::kTolvera);
    sweep_setup(s);
    auto r = th::run(s.faulty({.plan = "any:" + std::to_string(i) + ":kill"}));
    // Proves that the run reached the chosen operation; one that ended earlier would exit normally
    // and test no kill.
    ASSERT_TRUE(r.signaled && r.sig == SIGKILL) << r.describe();
    check_invariants(s, true);

    auto again = th::run(s.spec());
    ASSERT_TRUE(again.exited_with(0)) << again.describe();
    EXPECT_FALSE(tv::ends_with_report(again.out)) << again.describe();
    check_invariants(s, false);
    for (const auto& [call, name] : kArticles) EXPECT_FALSE(th::exists(s.dir.w(name))) << name;
  }
}

}  // namespace
