// Power cuts during a run of the poster, rebuilt from the record its file
// layer keeps of every change and sync (artpull/file_seam.h): the out
// directory a cut would leave at each new name, deletion, rename and sync,
// with any part of the name changes not yet synced surviving. After every
// one, each of the three articles is whole in exactly one place, and a
// clean run on what is left settles them all without the server taking one
// twice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "artpost/tests/outgoing.h"
#include "artpull/tests/fake_server.h"
#include "platform/crash_record.h"
#include "tests/crash_model.h"

namespace fs = std::filesystem;
using post_test::Outgoing;

namespace {

using Files = std::map<std::string, std::string>;

// The files below `dir` by their path in it.
Files files_below(const fs::path& dir) {
  Files m;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      m[fs::relative(e.path(), dir).string()] = th::read_file(e.path()).value_or("");
  return m;
}

bool is_cut_point(const crash::Op& op) {
  return op.is_sync() || op.verb == "bind" || op.verb == "unlink" || op.verb == "rename";
}

// What is wrong with the files a cut left, "" when nothing is: every
// article whole under its name in exactly one of the out directory and the
// end the server's answer gives it, nothing under those names but an
// article whole, and
// nothing else but a reason beside a rejected one and the new file of a
// Message-ID being written, which the next run removes.
std::string unsound(const Files& files) {
  std::map<char, int> copies;
  std::string wrong;
  for (const auto& [path, bytes] : files) {
    const fs::path p(path);
    const std::string dir = p.parent_path().string(), name = p.filename().string();
    const bool article_name =
        name.size() == 1 && std::string(post_test::kThree).find(name[0]) != std::string::npos;
    // c, which the server refuses, may only end in rejected/, a and b in sent/.
    const char* end = article_name && name[0] == 'c' ? "rejected" : "sent";
    if (article_name && (dir.empty() || dir == end)) {
      if (post_test::whole(name[0], bytes))
        ++copies[name[0]];
      else
        wrong += " " + path + " is not whole;";
    } else if (!(dir == "rejected" && name.ends_with(".why")) &&
               !(dir.empty() && name.starts_with(".artpost-new."))) {
      wrong += " " + path + " is no article;";
    }
  }
  for (const char* c = post_test::kThree; *c; ++c)
    if (copies[*c] != 1)
      wrong += " " + std::string(1, *c) + " is there " + std::to_string(copies[*c]) + " times;";
  return wrong;
}

class PowerCut : public ::testing::Test {
 protected:
  fs::path log() const { return box_.aux() / "crash.log"; }

  // One run on the three articles and a left-over, recorded; what the out
  // directory held at its start with each file's identity.
  crash::Recorded record_run() {
    post_test::write_three(box_);
    th::write_file(box_.out() / ".artpost-new.a", "From: poster@exa");
    crash::Recorded rec;
    for (const auto& [name, bytes] : files_below(box_.out())) {
      struct stat st {};
      EXPECT_EQ(::stat((box_.out() / name).c_str(), &st), 0);
      rec.initial[name] = {crash_record::key(st.st_dev, st.st_ino), bytes};
    }
    const post_test::Run r =
        box_.run(srv_.address(), {"TOLVERA_CRASH_LOG=" + log().string()}, ARTPOST_FAULTY_PATH);
    EXPECT_EQ(r.status, 1) << r.err;  // c is refused
    rec.ops = crash::read_log(log().string());
    // Once everything in it is on disk, the record must rebuild what the
    // run left.
    std::vector<crash::Op> all = rec.ops;
    all.push_back(crash::Op{.verb = "syncfs"});
    EXPECT_EQ(crash::after_cut(rec.initial, all, {.after = all.size()}), files_below(box_.out()));
    return rec;
  }

  // A clean run on what a cut left, against a server that holds what the
  // recorded run had sent it by then: it must settle all three, the server
  // taking each good article once in all.
  static std::string recover(const Files& files, const std::set<std::string>& held) {
    Outgoing cut;
    for (const auto& [path, bytes] : files) {
      fs::create_directories((cut.out() / path).parent_path());
      th::write_file(cut.out() / path, bytes);
    }
    FakeOptions o = post_test::three_server();
    o.known_ids = held;
    FakeServer srv(o);
    const post_test::Run r = cut.run(srv.address());
    std::string wrong;
    if (r.status != 0 && r.status != 1) wrong += " status " + std::to_string(r.status) + ";";
    if (cut.names() != std::vector<std::string>{"rejected", "sent"} ||
        cut.names("sent") != std::vector<std::string>{"a", "b"} ||
        cut.names("rejected") != std::vector<std::string>{"c", "c.why"})
      wrong += " the out directory is not settled;";
    const std::size_t taken = held.size() + srv.posted().size();
    if (taken != 2) wrong += " the server took " + std::to_string(taken) + " articles;";
    return wrong.empty() ? unsound(files_below(cut.out())) : wrong + "\n" + r.err;
  }

  Outgoing box_;
  FakeServer srv_{post_test::three_server()};
};

TEST_F(PowerCut, AtEveryCutPointEachArticleIsWholeInOnePlaceAndTheNextRunSettlesIt) {
  const crash::Recorded rec = record_run();
  ASSERT_EQ(srv_.posted().size(), 2u);
  // A sent article went to the server just before its rename into sent/:
  // a cut from the operation before that on may find the server holding it.
  std::map<std::string, std::size_t> sent_at;  // Message-ID: that operation
  for (std::size_t i = 1; i <= rec.ops.size(); ++i)
    if (rec.ops[i - 1].verb == "rename" && rec.ops[i - 1].to.starts_with("sent/"))
      sent_at[post_test::message_id_of(box_.read(rec.ops[i - 1].to))] = i - 1;
  ASSERT_EQ(sent_at.size(), 2u);
  int points = 0, cuts = 0;
  std::printf("%zu operations recorded\n", rec.ops.size());
  for (std::size_t i = 1; i <= rec.ops.size(); ++i) {
    const crash::Op& op = rec.ops[i - 1];
    if (!is_cut_point(op)) continue;
    ++points;
    std::size_t doubt = 0;
    crash::after_cut(rec.initial, rec.ops, {.after = i}, &doubt);
    std::printf("%4zu  %-40s in doubt %zu\n", i, op.describe().substr(0, 40).c_str(), doubt);
    for (std::size_t some = 0; some <= doubt; ++some) {
      ++cuts;
      const Files left = crash::after_cut(rec.initial, rec.ops,
                                          {.after = i, .names = crash::Names::kSome, .some = some});
      SCOPED_TRACE("cut after #" + std::to_string(i) + " (" + op.describe() + "), " +
                   std::to_string(some) + " of " + std::to_string(doubt) +
                   " name changes in doubt kept");
      EXPECT_EQ(unsound(left), "");
      if (some == 0 || some == doubt) {
        std::set<std::string> held;
        for (const auto& [id, at] : sent_at)
          if (i >= at) held.insert(id);
        EXPECT_EQ(recover(left, held), "");
      }
    }
  }
  std::printf("%d cut points, %d cuts\n", points, cuts);
  EXPECT_GT(points, 10);
}

// The checks bite. Had the new file of a's Message-ID not been synced
// before its rename over a, a cut after the rename would leave a torn. Had
// the directory not been synced after it, a cut once a had gone out could
// bring a back without its ID, and the next run would post it again under
// a new one.
TEST_F(PowerCut, WithoutTheReplacementsSyncsACutTearsOrDoublesTheArticle) {
  const crash::Recorded rec = record_run();
  auto first = [](const std::vector<crash::Op>& ops, auto is) {
    return static_cast<std::size_t>(std::find_if(ops.begin(), ops.end(), is) - ops.begin());
  };

  std::vector<crash::Op> unsynced = rec.ops;
  std::erase_if(unsynced, [](const crash::Op& op) { return op.verb == "fsync"; });
  const std::size_t renamed =
      first(unsynced, [](const crash::Op& op) { return op.verb == "rename" && op.to == "a"; });
  ASSERT_LT(renamed, unsynced.size());
  EXPECT_NE(unsound(crash::after_cut(rec.initial, unsynced,
                                     {.after = renamed + 1, .names = crash::Names::kAll})),
            "");

  std::vector<crash::Op> undurable = rec.ops;
  undurable.erase(undurable.begin() +
                  static_cast<std::ptrdiff_t>(
                      first(undurable, [](const crash::Op& op) { return op.verb == "dirsync"; })));
  const std::size_t sent = first(
      undurable, [](const crash::Op& op) { return op.verb == "rename" && op.to == "sent/a"; });
  ASSERT_LT(sent, undurable.size());
  const Files left =
      crash::after_cut(rec.initial, undurable, {.after = sent, .names = crash::Names::kNone});
  EXPECT_EQ(unsound(left), "") << "a is whole, without its ID";
  EXPECT_NE(recover(left, {post_test::message_id_of(box_.read("sent/a"))}).find("took 3"),
            std::string::npos);
}

}  // namespace
