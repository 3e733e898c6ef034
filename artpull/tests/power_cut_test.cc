// Power cuts during the fetcher's runs, rebuilt from the record that the
// file layer's seam keeps of every change and sync (and, in a driver's run,
// the driver's platform layer beside it): the directory a cut would leave at
// each sync, link, deletion and rename, and at random points.
//
// Run by itself, the fetcher keeps its mark in group.id: after any cut the
// mark there must never pass an article whose file is missing or not whole,
// as long as the articles are synced before the mark (ARTPULL_SYNC=1);
// without that sync the same check finds the losses. Run by a driver, the
// recovery run on the rebuilt directory must end with every article the
// server holds in news.dmp, the batch's earlier entries and the list whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "artpull/fetch.h"
#include "artpull/file_seam.h"
#include "artpull/tests/fake_server.h"
#include "artpull/tests/fetcher.h"
#include "artpull/tests/support.h"
#include "common/run_token.h"
#include "tests/crash_model.h"

namespace fs = std::filesystem;

namespace {

constexpr int kCallCapMs = 30000;

// The files of a directory by name.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> m;
  for (auto& e : fs::directory_iterator(dir))
    m[e.path().filename().string()] = th::read_file(e.path()).value_or("");
  return m;
}

// The files of a directory as a recorded run finds them: durable, each with
// its identity.
std::map<std::string, crash::Initial> initial_of(const fs::path& dir) {
  std::map<std::string, crash::Initial> m;
  for (auto& [name, bytes] : files_in(dir)) {
    struct stat st {};
    EXPECT_EQ(::stat((dir / name).c_str(), &st), 0);
    m[name] = {crash_record::key(st.st_dev, st.st_ino), bytes};
  }
  return m;
}

// A directory holding exactly these files.
void lay_out(const fs::path& dir, const std::map<std::string, std::string>& files) {
  fs::remove_all(dir);
  fs::create_directory(dir);
  for (auto& [name, bytes] : files) th::write_file(dir / name, bytes);
}

bool is_cut_point(const crash::Op& op) {
  return op.is_sync() || op.verb == "bind" || op.verb == "unlink" || op.verb == "rename";
}

using crash::Recorded;

// Names and sizes, for a message.
std::string sizes(const std::map<std::string, std::string>& files) {
  std::string out;
  for (auto& [name, bytes] : files) out += " " + name + ":" + std::to_string(bytes.size());
  return out;
}

// The record must rebuild what the run itself left, once everything in it
// is on disk.
void expect_rebuilds(const Recorded& rec, const fs::path& dir) {
  std::vector<crash::Op> ops = rec.ops;
  crash::Op everything;
  everything.verb = "syncfs";
  ops.push_back(everything);
  const auto end = crash::after_cut(rec.initial, ops, {.after = ops.size()});
  const auto left = files_in(dir);
  EXPECT_TRUE(end == left) << "the record does not rebuild the directory the run left:\n"
                           << sizes(end) << "\nagainst\n"
                           << sizes(left);
}

// Articles 1..n as the server stores them; one larger than a write of the
// fetcher, so that its file is written in parts.
std::map<std::uint64_t, std::string> served(std::uint64_t n) {
  auto m = plain_articles(1, n);
  if (n >= 5) m[5] = "Subject: large\n\n" + std::string(200 * 1024, 'x') + "\n";
  return m;
}

class PowerCut : public ::testing::Test, public ft::Fetcher {
 protected:
  PowerCut() : Fetcher(ft::in_process()), work_(dir.work()) {}
  void TearDown() override { artpull::files::seam::crash_log().clear(); }
  fs::path log() const { return dir.a("crash.log"); }
  fs::path work_;
};

// ---- the fetcher by itself, keeping its mark in group.id ----------------------------

// What a cut left of the fetcher's own directory: the mark in group.id, and
// how many articles at or below it are not there whole.
struct Left {
  std::uint64_t mark = 0;
  int lost = 0;
  int torn = 0;  // article files that hold no article whole (most of them empty)
};

Left left_by(const std::map<std::string, std::string>& files,
             const std::map<std::uint64_t, std::string>& articles) {
  Left l;
  auto line = files.find(artpull::kExchange);
  if (line != files.end()) {
    auto parsed = artpull::parse_group_line(artpull::first_line(line->second));
    if (parsed && parsed->mark) l.mark = *parsed->mark;
  }
  std::set<std::string> whole;
  for (auto& [name, bytes] : files) {
    if (name == artpull::kExchange) continue;
    whole.insert(bytes);
  }
  for (auto& [n, text] : articles)
    if (n <= l.mark && !whole.count(text)) ++l.lost;
  std::set<std::string> texts;
  for (auto& [n, text] : articles) texts.insert(text);
  for (auto& [name, bytes] : files)
    if (name != artpull::kExchange && !texts.count(bytes)) ++l.torn;
  return l;
}

class OwnMark : public PowerCut {
 protected:
  // Two calls of the fetcher, recorded: a new group's first four articles,
  // then the two more the server has by the second.
  Recorded record_calls(bool sync) {
    return record_calls(sync ? artpull::SyncArticles::kAlways : artpull::SyncArticles::kNever);
  }
  Recorded record_calls(artpull::SyncArticles sync) {
    set_exchange("test.a\r\n");
    Recorded rec;
    rec.initial = initial_of(work_);
    env["ARTPULL_TIMEOUT"] = "10";
    if (sync == artpull::SyncArticles::kWhereMarksAreOurs)
      env.erase("ARTPULL_SYNC");
    else
      env["ARTPULL_SYNC"] = sync == artpull::SyncArticles::kAlways ? "1" : "0";
    artpull::files::seam::crash_log() = log().string();
    for (std::uint64_t high : {std::uint64_t{4}, std::uint64_t{6}}) {
      FakeOptions o;
      o.articles = served(high);
      FakeServer srv(o);
      EXPECT_EQ(fetch(srv.address()).status, artpull::kDone);
    }
    artpull::files::seam::crash_log().clear();
    EXPECT_EQ(exchange(), "6 test.a\r\n");
    rec.ops = crash::read_log(log().string());
    expect_rebuilds(rec, work_);
    return rec;
  }
};

class OwnMarkSync : public OwnMark, public ::testing::WithParamInterface<bool> {};

// Every sync, link, deletion and rename of the two calls, with none and with
// all of the name changes in doubt surviving.
TEST_P(OwnMarkSync, AtEveryCutPointTheMarkPassesOnlyWholeArticlesWhenSynced) {
  const bool sync = GetParam();
  const Recorded rec = record_calls(sync);
  const auto articles = served(6);
  int points = 0, lost = 0, cuts_losing = 0, torn = 0;
  std::printf("ARTPULL_SYNC=%d: %zu operations recorded\n", sync, rec.ops.size());
  std::printf("%5s  %-30s %8s %22s %22s\n", "after", "operation", "in doubt", "names none",
              "names all");
  for (std::size_t i = 1; i <= rec.ops.size(); ++i) {
    const crash::Op& op = rec.ops[i - 1];
    if (!is_cut_point(op)) continue;
    ++points;
    std::size_t doubt = 0;
    std::string cells;
    for (crash::Names names : {crash::Names::kNone, crash::Names::kAll}) {
      const crash::Cut cut{.after = i, .names = names};
      const Left l = left_by(crash::after_cut(rec.initial, rec.ops, cut, &doubt), articles);
      char cell[48];
      std::snprintf(cell, sizeof cell, "mark %llu lost %d torn %d",
                    static_cast<unsigned long long>(l.mark), l.lost, l.torn);
      cells += std::string(" ") + cell;
      lost += l.lost;
      torn += l.torn;
      cuts_losing += l.lost > 0;
      if (sync) {
        EXPECT_EQ(l.lost, 0) << "cut after #" << i << " (" << op.describe() << "), "
                             << (names == crash::Names::kAll ? "all" : "none")
                             << " of the name changes in doubt: mark " << l.mark;
      }
    }
    std::printf("%5zu  %-30s %8zu%s\n", i, op.describe().substr(0, 30).c_str(), doubt,
                cells.c_str());
  }
  std::printf(
      "ARTPULL_SYNC=%d: %d cut points, %d cuts losing articles, %d articles lost in all, "
      "%d torn files\n",
      sync, points, cuts_losing, lost, torn);
  EXPECT_GT(points, 10);
  // Without the sync, the mark outlives the articles it passes: the check bites.
  if (!sync) {
    EXPECT_GT(lost, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(OnAndOff, OwnMarkSync, ::testing::Values(true, false),
                         [](const auto& info) {
                           return std::string(info.param ? "Synced" : "Unsynced");
                         });

int syncs_in(const Recorded& rec) {
  return static_cast<int>(std::count_if(rec.ops.begin(), rec.ops.end(),
                                        [](const auto& op) { return op.verb == "syncfs"; }));
}

// Unset, the setting syncs where the fetcher keeps its own marks, and not
// inside a driver's run, whose list alone moves the marks (the drivers' own
// power-cut tests show that run losing nothing without the fetcher's sync).
TEST_F(OwnMark, UnsetSyncSyncsWhereTheMarksAreTheFetchersOwn) {
  EXPECT_GT(syncs_in(record_calls(artpull::SyncArticles::kWhereMarksAreOurs)), 0);
}

TEST_F(OwnMark, UnsetSyncDoesNotSyncInsideADriversRun) {
  struct stat st {};
  ASSERT_EQ(::stat(work_.c_str(), &st), 0);
  ASSERT_EQ(::setenv(run_token::kVariable,
                     run_token::of(static_cast<std::uint64_t>(st.st_dev),
                                   static_cast<std::uint64_t>(st.st_ino))
                         .c_str(),
                     1),
            0);
  const Recorded rec = record_calls(artpull::SyncArticles::kWhereMarksAreOurs);
  ::unsetenv(run_token::kVariable);
  EXPECT_EQ(syncs_in(rec), 0);
  EXPECT_GT(syncs_in(record_calls(artpull::SyncArticles::kAlways)), 0) << "the seam records none";
}

// Cuts at random operations with a random part of the name changes in doubt
// surviving: none loses an article when synced; the unsynced figure beside it.
TEST_F(OwnMark, AtRandomPointsTheMarkPassesOnlyWholeArticlesWhenSynced) {
  const auto articles = served(6);
  std::map<bool, int> lost, cuts_losing;
  constexpr int kRounds = 60;
  for (bool sync : {true, false}) {
    if (sync == false) {
      fs::remove_all(work_);
      fs::remove(log());
      fs::create_directory(work_);
    }
    const Recorded rec = record_calls(sync);
    std::mt19937 random(20240624u);
    for (int round = 0; round < kRounds; ++round) {
      const std::size_t after =
          std::uniform_int_distribution<std::size_t>(0, rec.ops.size())(random);
      std::size_t doubt = 0;
      crash::after_cut(rec.initial, rec.ops, {.after = after}, &doubt);
      const std::size_t some = std::uniform_int_distribution<std::size_t>(0, doubt)(random);
      const crash::Cut cut{.after = after, .names = crash::Names::kSome, .some = some};
      const Left l = left_by(crash::after_cut(rec.initial, rec.ops, cut), articles);
      lost[sync] += l.lost;
      cuts_losing[sync] += l.lost > 0;
      if (sync) {
        EXPECT_EQ(l.lost, 0) << "cut after #" << after << " with " << some << " of " << doubt
                             << " name changes: mark " << l.mark;
      }
    }
  }
  std::printf("%d random cuts each: synced %d losing (%d articles), unsynced %d losing (%d)\n",
              kRounds, cuts_losing[true], lost[true], cuts_losing[false], lost[false]);
}

// ---- a driver's run of the fetcher -------------------------------------------------

// The entries of an rnews batch; false when it does not parse to its end.
bool entries_of(const std::string& batch, std::vector<std::string>& out) {
  std::size_t at = 0;
  while (at < batch.size()) {
    const std::size_t eol = batch.find('\n', at);
    if (eol == std::string::npos || batch.compare(at, 9, "#! rnews ") != 0) return false;
    const std::size_t size = std::stoul(batch.substr(at + 9, eol - at - 9));
    if (eol + 1 + size > batch.size()) return false;
    out.push_back(batch.substr(eol + 1, size));
    at = eol + 1 + size;
  }
  return true;
}

std::string entry(const std::string& body) {
  return "#! rnews " + std::to_string(body.size()) + "\n" + body;
}

const std::string kPrior = entry("PRIOR\n");

// Two servers of one group each, for tolvera2.
class DriverRun : public PowerCut {
 protected:
  void SetUp() override {
    env = {{"ARTPULL_KEEP", "0"}, {"ARTPULL_TIMEOUT", "10"}};
    FakeOptions a;
    a.group = "test.a";
    a.articles = served(3);
    FakeOptions b;
    b.group = "test.b";
    b.articles = served(5);
    for (auto& [n, text] : b.articles) text = "Newsgroups: test.b\n" + text;
    for (auto& o : {a, b})
      for (auto& [n, text] : o.articles) articles_.insert(text);
    a_ = std::make_unique<FakeServer>(a);
    b_ = std::make_unique<FakeServer>(b);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    PowerCut::TearDown();
  }
  std::string list(bool fetched) const {
    return "SERVER=" + a_->address() + "\r\n" + (fetched ? "3" : "0") +
           " test.a\r\nSERVER=" + b_->address() + "\r\n" + (fetched ? "5" : "0") + " test.b\r\n";
  }

  // A run of tolvera2 with the fetcher `fetcher` in `in`, with the test's
  // settings plus `extra`: its exit status, its output kept in `said`.
  int run_in(const fs::path& in, const std::string& driver, const std::string& fetcher,
             const ft::Env& extra, std::string& said) const {
    th::RunSpec s = spec_of(driver, {fetcher});
    s.cwd = in;
    s.stdin_mode = th::StdinMode::kDevNull;
    s.timeout_ms = kCallCapMs;
    for (const auto& [name, value] : extra) s.env.emplace_back(name, value);
    const th::RunResult r = th::run(s);
    said = r.out + r.err;
    return ft::outcome_of(r).status;
  }

  Recorded record_run(bool artpull_syncs) {
    put("groups.id", list(false));
    put("news.dmp", kPrior);
    Recorded rec;
    rec.initial = initial_of(work_);
    std::string said;
    const int status = run_in(
        work_, TOLVERA2_FAULTY_PATH, ARTPULL_FAULTY_PATH,
        {{"TOLVERA_CRASH_LOG", log().string()}, {"ARTPULL_SYNC", artpull_syncs ? "1" : "0"}}, said);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(get("groups.id"), list(true));
    rec.ops = crash::read_log(log().string());
    expect_rebuilds(rec, work_);
    return rec;
  }

  // The recovery run, on what a cut left: the real programs.
  struct Outcome {
    int status = -1;
    bool list_whole = false, chain_whole = false;
    int lost = 0, copies = 0, foreign = 0, left_files = 0;
    bool sound() const {
      return status == 0 && list_whole && chain_whole && lost == 0 && foreign == 0 &&
             left_files == 0;
    }
  };
  Outcome recover(const std::map<std::string, std::string>& files) {
    const fs::path cut = dir.a("cut");
    lay_out(cut, files);
    Outcome o;
    o.status = run_in(cut, TOLVERA2_PATH, ARTPULL_PATH, {}, recovery_said_);
    o.list_whole = th::read_file(cut / "groups.id") == list(true);
    const std::string batch = th::read_file(cut / "news.dmp").value_or("");
    std::vector<std::string> entries;
    o.chain_whole = batch.starts_with(kPrior) && entries_of(batch, entries);
    std::map<std::string, int> seen;
    for (auto& text : articles_) seen[text] = 0;
    for (std::size_t i = 1; i < entries.size(); ++i) {
      auto it = seen.find(entries[i]);
      if (it == seen.end())
        ++o.foreign;
      else if (it->second++ > 0)
        ++o.copies;
    }
    for (auto& [text, n] : seen) o.lost += n == 0;
    for (auto& [name, bytes] : files_in(cut))
      if (name != "groups.id" && name != "news.dmp") ++o.left_files;
    return o;
  }

  std::set<std::string> articles_;
  std::unique_ptr<FakeServer> a_, b_;
  std::string recovery_said_;  // what the last recovery run said
};

class DriverRunSync : public DriverRun, public ::testing::WithParamInterface<bool> {};

// Every sync, link, deletion and rename of tolvera2's run of the fetcher,
// with none and with all of the name changes in doubt surviving; the driver
// keeps the marks in its list, and loses nothing whether the fetcher syncs
// its articles or not.
TEST_P(DriverRunSync, Tolvera2AtEveryCutPointTheRecoveryRunBatchesEveryArticle) {
  const bool artpull_syncs = GetParam();
  const Recorded rec = record_run(artpull_syncs);
  int points = 0, copies = 0, max_copies = 0, unsound = 0;
  std::printf("tolvera2, ARTPULL_SYNC=%d: %zu operations recorded\n", artpull_syncs,
              rec.ops.size());
  std::printf("%5s  %-30s %8s %14s %14s\n", "after", "operation", "in doubt", "names none",
              "names all");
  for (std::size_t i = 1; i <= rec.ops.size(); ++i) {
    const crash::Op& op = rec.ops[i - 1];
    if (!is_cut_point(op)) continue;
    ++points;
    std::size_t doubt = 0;
    std::string cells;
    for (crash::Names names : {crash::Names::kNone, crash::Names::kAll}) {
      const Outcome o =
          recover(crash::after_cut(rec.initial, rec.ops, {.after = i, .names = names}, &doubt));
      char cell[32];
      std::snprintf(cell, sizeof cell, "%s lost %d dup %d", o.sound() ? "ok" : "BAD", o.lost,
                    o.copies);
      cells += std::string(" ") + cell;
      copies += o.copies;
      max_copies = std::max(max_copies, o.copies);
      if (!o.sound()) {
        ++unsound;
        ADD_FAILURE() << "cut after #" << i << " (" << op.describe() << "), "
                      << (names == crash::Names::kAll ? "all" : "none")
                      << " of the name changes in doubt: status " << o.status << ", list "
                      << o.list_whole << ", chain " << o.chain_whole << ", lost " << o.lost
                      << ", foreign " << o.foreign << ", files left " << o.left_files << "\n"
                      << recovery_said_;
      }
    }
    std::printf("%5zu  %-30s %8zu%s\n", i, op.describe().substr(0, 30).c_str(), doubt,
                cells.c_str());
  }
  std::printf(
      "tolvera2, ARTPULL_SYNC=%d: %d cut points, %d unsound, %d copies in all, at most %d "
      "after one cut\n",
      artpull_syncs, points, unsound, copies, max_copies);
  EXPECT_GT(points, 20);
  // The check bites: with the batch's syncs taken out of the record (as if
  // the driver never synced news.dmp) and nothing synced by the fetcher, the
  // cut right after the list's rename loses the articles the run deleted.
  if (!artpull_syncs) {
    std::vector<crash::Op> unsynced;
    for (const crash::Op& op : rec.ops)
      if (op.verb != "fdatasync") unsynced.push_back(op);
    std::size_t renamed = 0;
    for (std::size_t i = 0; i < unsynced.size(); ++i)
      if (unsynced[i].verb == "rename" && unsynced[i].to == "groups.id") renamed = i + 1;
    ASSERT_NE(renamed, 0u);
    const Outcome o = recover(
        crash::after_cut(rec.initial, unsynced, {.after = renamed, .names = crash::Names::kAll}));
    std::printf("without the batch's syncs, cut after the list's rename: lost %d\n", o.lost);
    EXPECT_GT(o.lost, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(OnAndOff, DriverRunSync, ::testing::Values(true, false),
                         [](const auto& info) {
                           return std::string(info.param ? "Synced" : "Unsynced");
                         });

}  // namespace
