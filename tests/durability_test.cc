// What a power cut may take, and what it must not: each driver's run is
// recorded (every change and sync, through the seam of the platform layer
// and the test fetcher's own records), the directory that a cut would leave
// at each sync, deletion and rename (and at random points) is built from the
// record, and a recovery run on it must end with every article of the
// server in the batch, a whole chain and a whole list. Also an article that
// cannot be deleted: it leaves no copy in the batch until it can be.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/crash_record.h"
#include "tests/crash_model.h"
#include "tests/markfetch_article.h"
#include "tests/tolvera2_support.h"
#include "tests/tolvera_fixture.h"

namespace {

enum class Driver { kTolvera, kTolvera2 };

const char* name_of(Driver d) {
  return d == Driver::kTolvera ? "tolvera" : "tolvera2";
}

th::Program program_of(Driver d) {
  if (d == Driver::kTolvera) {
    th::Program p = tv::kTolvera;
    p.fetcher.binary = MARKFETCH_PATH;
    return p;
  }
  th::Program p = t2::kTolvera2;
  p.fetcher.binary = MARKFETCH_PATH;
  return p;
}

// The server: its groups and how many articles each holds.
const std::vector<std::pair<std::string, unsigned long>> kServer = {
    {"g1", 3}, {"g2", 0}, {"g3", 4}};
const std::string kPrior = th::batch_entry("PRIOR\n");

std::string list_at(bool fetched) {
  std::string out;
  for (const auto& [g, n] : kServer) out += std::to_string(fetched ? n : 0) + " " + g + "\r\n";
  return out;
}

// A work directory with the server's articles behind its fetcher.
struct Scene : th::Work {
  explicit Scene(Driver d) : th::Work(program_of(d)) {
    std::string server;
    for (const auto& [g, n] : kServer) server += g + " " + std::to_string(n) + "\n";
    th::write_file(dir.a("server"), server);
  }
  th::RunSpec with_server(th::RunSpec s, bool fetcher_syncs) const {
    s.env.push_back({"MARKFETCH_SERVER", dir.a("server")});
    s.env.push_back({"MARKFETCH_SYNC", fetcher_syncs ? "1" : "0"});
    return s;
  }
};

// What a recovery run left.
struct Outcome {
  bool ran = false;  // it ended with status 0
  bool list_whole = false;
  bool chain_whole = false;
  int lost = 0;
  int copies = 0;   // entries of an article beyond its first
  int foreign = 0;  // entries that are no article
  std::string why;
  bool sound() const { return ran && list_whole && chain_whole && lost == 0 && foreign == 0; }
};

Outcome recover(Driver d, const std::map<std::string, std::string>& files) {
  Scene s(d);
  for (const auto& [name, bytes] : files) s.put(name, bytes);
  Outcome o;
  auto r = th::run(s.with_server(s.spec(), false));
  o.ran = r.exited_with(0);
  if (!o.ran) o.why = r.describe();
  o.list_whole = s.get("groups.id") == list_at(true);
  const std::string batch = s.get("news.dmp").value_or("");
  auto parsed = th::parse_batch(batch);
  o.chain_whole = parsed.clean && batch.rfind(kPrior, 0) == 0 && s.article_names().empty();
  std::map<std::string, int> seen;
  for (const auto& [g, n] : kServer)
    for (unsigned long i = 1; i <= n; ++i) seen[markfetch_article(g, i)] = 0;
  for (std::size_t i = 1; i < parsed.entries.size(); ++i) {
    auto it = seen.find(parsed.entries[i].body);
    if (it == seen.end()) {
      ++o.foreign;
    } else if (it->second++ > 0) {
      ++o.copies;
    }
  }
  for (const auto& [body, n] : seen) o.lost += n == 0;
  return o;
}

using crash::Recorded;

// One run of the driver, recorded from a fresh start.
Recorded record_run(Driver d, bool fetcher_syncs) {
  Scene s(d);
  s.list(list_at(false));
  s.put("news.dmp", kPrior);
  Recorded rec;
  for (const std::string& name : s.names()) {
    struct stat st;
    EXPECT_EQ(::stat(s.dir.w(name).c_str(), &st), 0);
    rec.initial[name] = {crash_record::key(st.st_dev, st.st_ino), s.get(name).value_or("")};
  }
  th::RunSpec spec = s.with_server(s.faulty({}), fetcher_syncs);
  spec.env.push_back({"TOLVERA_CRASH_LOG", s.dir.a("crash.log")});
  auto r = th::run(spec);
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(s.get("groups.id"), list_at(true));
  rec.ops = crash::read_log(s.dir.a("crash.log"));
  // The model must rebuild what the run itself left.
  auto end = crash::after_cut(rec.initial, rec.ops, {.after = rec.ops.size()});
  std::map<std::string, std::string> left;
  for (const std::string& name : s.names()) left[name] = s.get(name).value_or("");
  for (const char* own : {"fetch.log", "fetch.plan"}) left.erase(own);
  EXPECT_EQ(end, left) << "the record does not rebuild the directory the run left";
  return rec;
}

bool is_cut_point(const crash::Op& op) {
  return op.is_sync() || op.verb == "unlink" || op.verb == "rename";
}

class PowerCut : public ::testing::TestWithParam<Driver> {};

// Every sync, deletion and rename of a small run, with none and with all of
// the name changes in doubt surviving.
TEST_P(PowerCut, AtEverySyncDeletionAndRenameNothingIsLost) {
  const Driver d = GetParam();
  const Recorded rec = record_run(d, false);
  ASSERT_FALSE(rec.ops.empty());
  int points = 0, copies = 0, max_copies = 0, unsound = 0;
  std::printf("%s: %zu operations recorded\n", name_of(d), rec.ops.size());
  std::printf("%5s  %-34s %8s %14s %14s\n", "after", "operation", "in doubt", "names none",
              "names all");
  for (std::size_t i = 1; i <= rec.ops.size(); ++i) {
    const crash::Op& op = rec.ops[i - 1];
    if (!is_cut_point(op)) continue;
    ++points;
    std::size_t doubt = 0;
    std::string cells;
    for (crash::Names names : {crash::Names::kNone, crash::Names::kAll}) {
      const crash::Cut cut{.after = i, .names = names};
      const Outcome o = recover(d, crash::after_cut(rec.initial, rec.ops, cut, &doubt));
      char cell[32];
      std::snprintf(cell, sizeof cell, "%s lost %d dup %d", o.sound() ? "ok" : "BAD", o.lost,
                    o.copies);
      cells += std::string(" ") + cell;
      copies += o.copies;
      max_copies = std::max(max_copies, o.copies);
      if (!o.sound()) {
        ++unsound;
        ADD_FAILURE() << name_of(d) << ": cut after #" << i << " (" << op.describe() << "), "
                      << (names == crash::Names::kAll ? "all" : "none")
                      << " of the name changes in doubt: ran " << o.ran << ", list " << o.list_whole
                      << ", chain " << o.chain_whole << ", lost " << o.lost << ", foreign "
                      << o.foreign << "\n"
                      << o.why;
      }
    }
    std::printf("%5zu  %-34s %8zu%s\n", i, op.describe().substr(0, 34).c_str(), doubt,
                cells.c_str());
  }
  std::printf("%s: %d cut points, %d unsound, %d copies in all, at most %d after one cut\n",
              name_of(d), points, unsound, copies, max_copies);
  EXPECT_GT(points, 20);
}

// Cuts at random operations, with a random part of the name changes in
// doubt surviving, the fetcher syncing its articles or not.
TEST_P(PowerCut, AtRandomPointsNothingIsLost) {
  const Driver d = GetParam();
  std::mt19937 random(20240624u + static_cast<unsigned>(d));
  int rounds = 0, unsound = 0, copies = 0;
  for (bool fetcher_syncs : {false, true}) {
    const Recorded rec = record_run(d, fetcher_syncs);
    ASSERT_FALSE(rec.ops.empty());
    for (int round = 0; round < 30; ++round) {
      ++rounds;
      const std::size_t after =
          std::uniform_int_distribution<std::size_t>(0, rec.ops.size())(random);
      std::size_t doubt = 0;
      crash::after_cut(rec.initial, rec.ops, {.after = after}, &doubt);
      const std::size_t some = std::uniform_int_distribution<std::size_t>(0, doubt)(random);
      const crash::Cut cut{.after = after, .names = crash::Names::kSome, .some = some};
      const Outcome o = recover(d, crash::after_cut(rec.initial, rec.ops, cut));
      copies += o.copies;
      if (!o.sound()) {
        ++unsound;
        ADD_FAILURE() << name_of(d) << ": cut after #" << after << " with " << some << " of "
                      << doubt << " name changes, fetcher syncing " << fetcher_syncs << ": lost "
                      << o.lost << ", list " << o.list_whole << ", chain " << o.chain_whole << "\n"
                      << o.why;
      }
    }
  }
  std::printf("%s: %d random cuts, %d unsound, %d copies in all\n", name_of(d), rounds, unsound,
              copies);
}

INSTANTIATE_TEST_SUITE_P(Both, PowerCut, ::testing::Values(Driver::kTolvera, Driver::kTolvera2),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// ---- an article that cannot be deleted ---------------------------------------------

int denied_number(Driver d) {
  return d == Driver::kTolvera ? tv::number_of("Pfad-/Datei-Zugriffsfehler") : 5;
}

// How often each body appears in the batch after the prior entry.
std::map<std::string, int> entries_of(const std::string& batch) {
  std::map<std::string, int> out;
  auto parsed = th::parse_batch(batch);
  EXPECT_TRUE(parsed.clean);
  for (std::size_t i = 1; i < parsed.entries.size(); ++i) ++out[parsed.entries[i].body];
  return out;
}

class Undeletable : public ::testing::TestWithParam<Driver> {};

bool set_immutable(const std::string& path, bool on) {
  const std::string cmd =
      std::string("chattr ") + (on ? "+i" : "-i") + " '" + path + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// An immutable file (root may not delete it either): each failing run leaves
// no copy of it, the articles after it wait as files, and once it can be
// deleted every article is in the batch once.
TEST_P(Undeletable, ImmutableArticleLeavesNoCopyUntilItCanBeDeleted) {
  const Driver d = GetParam();
  Scene s(d);
  s.list("0 quiet\r\n");
  s.put("news.dmp", kPrior);
  const std::vector<std::string> names = {"a", "b", "c"};
  for (const std::string& n : names) s.put(n, "article " + n + "\n");
  if (!set_immutable(s.dir.w("b"), true)) GTEST_SKIP() << "chattr +i does not work here";
  for (int run_no = 1; run_no <= 2; ++run_no) {
    auto r = th::run(s.with_server(s.spec(), false));
    EXPECT_TRUE(r.exited_with(denied_number(d))) << "run " << run_no << ": " << r.describe();
    auto got = entries_of(s.get("news.dmp").value_or(""));
    EXPECT_EQ(got.count("article b\n"), 0u) << "run " << run_no;
    for (const std::string& n : names) {
      EXPECT_LE(got["article " + n + "\n"], 1) << n << ", run " << run_no;
      // Each article is in the batch or still a file, never both, never neither.
      EXPECT_NE(got["article " + n + "\n"] == 1, s.has(n)) << n << ", run " << run_no;
    }
    EXPECT_EQ(s.get("groups.id"), "0 quiet\r\n");
  }
  ASSERT_TRUE(set_immutable(s.dir.w("b"), false));
  auto r = th::run(s.with_server(s.spec(), false));
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  auto got = entries_of(s.get("news.dmp").value_or(""));
  for (const std::string& n : names) EXPECT_EQ(got["article " + n + "\n"], 1) << n;
  EXPECT_TRUE(s.article_names().empty());
}

// The same through the seam: the deletion refused twice, then allowed.
TEST_P(Undeletable, RefusedDeletionLeavesNoCopyUntilItSucceeds) {
  const Driver d = GetParam();
  Scene s(d);
  s.list("0 quiet\r\n");
  s.put("news.dmp", kPrior);
  s.put("art", "ARTICLE\n");
  th::Fault trace{.trace = s.dir.a("trace")};
  ASSERT_TRUE(th::run(s.with_server(s.faulty(trace), false)).exited_with(0));
  const int removes = th::count_before(th::read_trace(s.dir.a("trace")), "remove", "remove", "art");
  s.list("0 quiet\r\n");
  s.put("news.dmp", kPrior);
  s.put("art", "ARTICLE\n");
  const std::string plan = "remove:" + std::to_string(removes + 1) + ":1";  // EPERM
  for (int run_no = 1; run_no <= 2; ++run_no) {
    auto r = th::run(s.with_server(s.faulty({.plan = plan}), false));
    EXPECT_TRUE(r.exited_with(denied_number(d))) << r.describe();
    EXPECT_EQ(s.get("news.dmp"), kPrior) << "run " << run_no;
    EXPECT_EQ(s.get("art"), "ARTICLE\n");
  }
  ASSERT_TRUE(th::run(s.with_server(s.spec(), false)).exited_with(0));
  EXPECT_EQ(s.get("news.dmp"), kPrior + th::batch_entry("ARTICLE\n"));
  EXPECT_FALSE(s.has("art"));
}

INSTANTIATE_TEST_SUITE_P(Both, Undeletable, ::testing::Values(Driver::kTolvera, Driver::kTolvera2),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
