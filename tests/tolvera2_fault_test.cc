// Failures in the middle of a run, through the fault seam: the error numbers,
// an entry cut short, and every file operation of a run failed or killed in
// turn, with the invariants that must hold after each and after the next run.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/tolvera2_support.h"

namespace {

// Named after the program, so that its tests are easy to select.
using tolvera2 = t2::Tolvera2;

using t2::crlf;
using t2::kFetch;

using th::count_before;

// ---- error numbers -------------------------------------------------------------------

struct ErrnoCase {
  const char* name;
  int err;
  int number;
};

void PrintTo(const ErrnoCase& c, std::ostream* os) {
  *os << c.name;
}

class ErrorNumbers : public t2::Tolvera2, public ::testing::WithParamInterface<ErrnoCase> {};

TEST_P(ErrorNumbers, OpeningTheGroupListFails) {
  const std::string old = crlf({"g alt.one"});
  list(old);
  auto r = th::run(
      faulty({.plan = "open:1:" + std::to_string(GetParam().err), .trace = dir.a("trace")}));
  auto ops = th::read_trace(dir.a("trace"));
  ASSERT_FALSE(ops.empty());
  ASSERT_EQ(count_before(ops, "open", "open", "groups.id"), 0) << "the list is not opened first";
  EXPECT_TRUE(r.exited_with(GetParam().number)) << r.describe();
  EXPECT_TRUE(t2::is_only_report(r.out, GetParam().number)) << r.describe();
  EXPECT_EQ(get("groups.id"), old);
  EXPECT_TRUE(calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    tolvera2, ErrorNumbers,
    ::testing::Values(ErrnoCase{"ENOENT", ENOENT, 2}, ErrnoCase{"ENOTDIR", ENOTDIR, 3},
                      ErrnoCase{"EMFILE", EMFILE, 4}, ErrnoCase{"ENFILE", ENFILE, 4},
                      ErrnoCase{"EACCES", EACCES, 5}, ErrnoCase{"EPERM", EPERM, 5},
                      ErrnoCase{"EISDIR", EISDIR, 5}, ErrnoCase{"EBUSY", EBUSY, 5},
                      ErrnoCase{"ETXTBSY", ETXTBSY, 5}, ErrnoCase{"EAGAIN", EAGAIN, 5},
                      ErrnoCase{"EROFS", EROFS, 150}, ErrnoCase{"ENOMEDIUM", ENOMEDIUM, 152},
                      ErrnoCase{"ENXIO", ENXIO, 152}, ErrnoCase{"ENODEV", ENODEV, 152},
                      ErrnoCase{"EMEDIUMTYPE", EMEDIUMTYPE, 157}, ErrnoCase{"EIO", EIO, 162},
                      ErrnoCase{"ESTALE", ESTALE, 162}, ErrnoCase{"ETIMEDOUT", ETIMEDOUT, 162},
                      ErrnoCase{"EREMOTEIO", EREMOTEIO, 162}, ErrnoCase{"ENOLINK", ENOLINK, 162},
                      ErrnoCase{"EUCLEAN", EUCLEAN, 162}, ErrnoCase{"ENOSPC", ENOSPC, 101},
                      ErrnoCase{"EDQUOT", EDQUOT, 101}, ErrnoCase{"EFBIG", EFBIG, 101},
                      ErrnoCase{"ENAMETOOLONG", ENAMETOOLONG, 3}, ErrnoCase{"EINVAL", EINVAL, 3},
                      ErrnoCase{"EILSEQ", EILSEQ, 3}, ErrnoCase{"ELOOP", ELOOP, 3},
                      ErrnoCase{"ENOMEM", ENOMEM, 5}, ErrnoCase{"EXDEV", EXDEV, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- an entry cut short --------------------------------------------------------------

struct MidCase {
  const char* name;
  const char* op;  // counted in the trace up to the article's opening
  int after;       // which of them after the opening fails
  const char* action;
  int number;
};

void PrintTo(const MidCase& c, std::ostream* os) {
  *os << c.name;
}

class MidArticle : public t2::Tolvera2, public ::testing::WithParamInterface<MidCase> {};

TEST_P(MidArticle, BatchCutBackArticleAndListKept) {
  const MidCase& c = GetParam();
  const std::string old = crlf({"g alt.one"});
  const std::string prior = th::batch_entry("PRIOR\n");
  const std::string body = fake::pattern_bytes("big", 20000);  // three copy rounds
  list(old);
  put("news.dmp", prior);
  put("big", body);
  ASSERT_TRUE(th::run(faulty({.trace = dir.a("trace")})).exited_with(0));
  const int before = count_before(th::read_trace(dir.a("trace")), c.op, "open", "big");
  // The clean run took it; lay the scene again.
  list(old);
  put("news.dmp", prior);
  put("big", body);
  ::unlink(dir.w("fetch.log").c_str());

  const std::string fault =
      std::string(c.op) + ":" + std::to_string(before + c.after) + ":" + c.action;
  auto r = th::run(faulty({.plan = fault}));
  EXPECT_TRUE(r.exited_with(c.number)) << fault << "\n" << r.describe();
  EXPECT_EQ(t2::report_number(r.out), c.number) << r.describe();
  EXPECT_EQ(get("news.dmp"), prior);
  EXPECT_EQ(get("big"), body);
  EXPECT_EQ(get("groups.id"), old);
}

// The header goes out in one write with the first block.
INSTANTIATE_TEST_SUITE_P(tolvera2, MidArticle,
                         ::testing::Values(MidCase{"HeaderWriteShort", "write", 1, "short", 101},
                                           MidCase{"SecondBodyWriteShort", "write", 2, "short",
                                                   101},
                                           MidCase{"LastBodyWriteDiskFull", "write", 3, "28", 101},
                                           MidCase{"BodyWriteIoError", "write", 2, "5", 162},
                                           MidCase{"BodyReadIoError", "read", 2, "5", 162}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read that fails while the start-up check looks at a torn tail must not
// be taken for "nothing to cut": the entries appended after the torn one
// would be cut away with it by the next run, their articles already gone.
TEST_F(tolvera2, ReadFailingInTornTailCheckLosesNoArticle) {
  const std::string old = crlf({"g alt.one"});
  const std::string kept = th::batch_entry("KEPT\n");
  const std::string torn = kept + "#! rnews 100\nshort";
  list(old);
  put("news.dmp", torn);
  put("art", "NEW");
  ASSERT_TRUE(th::run(faulty({.trace = dir.a("trace")})).exited_with(0));
  // The reads of the check come between the batch's opening and its seek.
  const int reads = count_before(th::read_trace(dir.a("trace")), "read", "seek", "-");
  ASSERT_GE(reads, 2);
  list(old);
  put("news.dmp", torn);
  put("art", "NEW");
  ::unlink(dir.w("fetch.log").c_str());

  auto r = th::run(faulty({.plan = "read:" + std::to_string(reads) + ":5"}));
  EXPECT_TRUE(r.exited_with(162)) << r.describe();
  EXPECT_EQ(t2::report_number(r.out), 162) << r.describe();
  // Whatever the failed run did, the next one must end with the article kept.
  auto again = th::run(spec({kFetch}));
  ASSERT_TRUE(again.exited_with(0)) << again.describe();
  const std::string batch = get("news.dmp").value_or("");
  EXPECT_TRUE(th::parse_batch(batch).clean) << fake::to_hex(batch);
  EXPECT_NE(batch.find(th::batch_entry("NEW")), std::string::npos)
      << "the article is gone from the directory and from the batch: " << fake::to_hex(batch);
}

// ---- the sweep --------------------------------------------------------------------

const std::string kOldList =
    crlf({"SERVER=news.x", "g alt.one", "g alt.two", "SERVER=news.y", "g alt.three"});
const std::string kNewList =
    crlf({"SERVER=news.x", "g alt.one 11", "g alt.two 22", "SERVER=news.y", "g alt.three 33"});
const std::string kPrior = th::batch_entry("PRIOR ARTICLE\n");

// The articles each fetch makes, and one lying there from before.
const std::vector<std::vector<std::pair<std::string, std::size_t>>> kMade = {
    {{"a1", 9000}, {"e1", 0}}, {{"a2", 10}}, {{"a3", 8192}}};
const std::pair<std::string, std::size_t> kLeft{"left", 300};

struct SweepScene : th::Work {
  SweepScene() : th::Work(t2::kTolvera2) {
    list(kOldList);
    put("news.dmp", kPrior);
    put(kLeft.first, fake::pattern_bytes(kLeft.first, kLeft.second));
    std::vector<th::Call> calls;
    const char* lines[] = {"g alt.one 11\r\n", "g alt.two 22\r\n", "g alt.three 33\r\n"};
    for (std::size_t i = 0; i < kMade.size(); ++i) {
      th::Call c;
      c.ex(lines[i]);
      for (const auto& [name, size] : kMade[i]) c.gen(name, size);
      calls.push_back(c);
    }
    plan(calls);
  }

  // The non-empty articles that exist by now: the one from before and those
  // of every fetch that ran.
  std::map<std::string, int> made_bodies(std::size_t fetches) const {
    std::map<std::string, int> out{{fake::pattern_bytes(kLeft.first, kLeft.second), 0}};
    for (std::size_t i = 0; i < fetches && i < kMade.size(); ++i)
      for (const auto& [name, size] : kMade[i])
        if (size > 0) out[fake::pattern_bytes(name, size)] = 0;
    return out;
  }
};

// Checks what a run that failed (or was killed) at `fault` left, then runs
// the driver again and checks that it recovers with nothing lost.
// `status` is what the failed run must end with; -1 when it was killed.
void check_run_and_recovery(SweepScene& s, const std::string& fault, const th::RunResult& r,
                            int status) {
  const bool killed = status < 0;
  SCOPED_TRACE(fault);
  const auto list = s.get("groups.id");
  ASSERT_TRUE(list == kOldList || list == kNewList) << "list: " << list.value_or("<missing>");
  const std::string batch = s.get("news.dmp").value_or("");
  EXPECT_EQ(batch.rfind(kPrior, 0), 0u) << "the batch lost its start";
  if (!killed) {
    EXPECT_TRUE(th::parse_batch(batch).clean) << "torn batch after a failure";
    EXPECT_TRUE(r.exited_with(status)) << r.describe();
    if (status == 0) {
      EXPECT_EQ(list, kNewList);
      EXPECT_TRUE(s.article_names().empty());
      EXPECT_FALSE(s.has("groups.tmp"));
      EXPECT_FALSE(s.has("group.id"));
    } else {
      EXPECT_EQ(t2::report_number(r.out), status) << r.describe();
    }
  }
  const std::size_t fetches = s.calls().size();

  // The next run, with a fetcher that fetches nothing more.
  ::unlink(s.dir.w(th::kPlanFile).c_str());
  auto again = th::run(s.spec({kFetch}));
  ASSERT_TRUE(again.exited_with(0)) << again.describe();
  const auto after = s.get("groups.id");
  EXPECT_TRUE(after == kOldList || after == kNewList) << "list: " << after.value_or("<missing>");
  const std::string batch2 = s.get("news.dmp").value_or("");
  auto parsed = th::parse_batch(batch2);
  EXPECT_TRUE(parsed.clean) << "torn batch after the next run";
  EXPECT_EQ(batch2.rfind(kPrior, 0), 0u);
  EXPECT_TRUE(s.article_names().empty());
  auto want = s.made_bodies(fetches);
  int extra = 0;
  for (std::size_t i = 1; i < parsed.entries.size(); ++i) {
    auto it = want.find(parsed.entries[i].body);
    if (it == want.end()) {
      ADD_FAILURE() << "entry " << i << " of " << parsed.entries[i].size
                    << " bytes is no article that was made";
      continue;
    }
    if (++it->second > 1) ++extra;
  }
  for (const auto& [body, n] : want) EXPECT_GE(n, 1) << "lost an article of " << body.size();
  // One failure can leave at most one article that is appended again (a
  // close that fails after the entry); a kill between the sync and the
  // deletions, the articles of one group's commit (the first: two).
  EXPECT_LE(extra, killed ? 2 : 1);
}

TEST_F(tolvera2, SweepSceneRunsCleanWithoutFault) {
  SweepScene s;
  auto r = th::run(s.faulty({.trace = s.dir.a("trace")}));
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(s.get("groups.id"), kNewList);
  EXPECT_EQ(s.calls().size(), 3u);
  auto parsed = th::parse_batch(s.get("news.dmp").value_or(""));
  EXPECT_TRUE(parsed.clean);
  EXPECT_EQ(parsed.entries.size(), 5u);  // the prior one and four articles
  EXPECT_TRUE(s.article_names().empty());
  EXPECT_GT(th::read_trace(s.dir.a("trace")).size(), 40u);
}

struct SweepMode {
  const char* name;
  const char* op;
  const char* action;
  int number;  // 0: the run is killed
};

void PrintTo(const SweepMode& c, std::ostream* os) {
  *os << c.name;
}

constexpr int kShards = 4;

class Tolvera2Sweep : public ::testing::TestWithParam<std::tuple<SweepMode, int>> {};

TEST_P(Tolvera2Sweep, EveryOperation) {
  const auto& [mode, shard] = GetParam();
  const bool any = std::string(mode.op) == "any";
  std::size_t count = 0;
  {
    SweepScene s;
    ASSERT_TRUE(th::run(s.faulty({.trace = s.dir.a("trace")})).exited_with(0));
    auto ops = th::read_trace(s.dir.a("trace"));
    ASSERT_FALSE(ops.empty());
    // The lock comes first; the only failure a run passes over is the
    // start-up removal of a left-over new list right after it.
    ASSERT_GE(ops.size(), 2u);
    ASSERT_EQ(ops[0].op + " " + ops[0].name, "lock .");
    ASSERT_EQ(ops[1].op + " " + ops[1].name, "remove groups.tmp");
    for (const auto& o : ops) count += any || o.op == mode.op;
  }
  ASSERT_GT(count, 0u);
  for (std::size_t i = 1 + shard; i <= count; i += kShards) {
    SweepScene s;
    const std::string fault = std::string(mode.op) + ":" + std::to_string(i) + ":" + mode.action;
    auto r = th::run(s.faulty({.plan = fault}));
    const bool killed = mode.number == 0;
    if (killed) {
      EXPECT_TRUE(r.signaled && r.sig == SIGKILL) << fault << ": " << r.describe();
    }
    const int status = killed ? -1 : (any && i == 2) ? 0 : mode.number;
    check_run_and_recovery(s, fault, r, status);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(tolvera2, Tolvera2Sweep,
                         ::testing::Combine(::testing::Values(SweepMode{"Fail", "any", "5", 162},
                                                              SweepMode{"Kill", "any", "kill", 0},
                                                              SweepMode{"Short", "write", "short",
                                                                        101}),
                                            ::testing::Range(0, kShards)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
