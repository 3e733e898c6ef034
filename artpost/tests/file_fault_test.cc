// Each file call on the way of three articles, failed through the file
// seam of the poster's test build (artpull/file_seam.h): a gets its
// Message-ID written in, b is sent, the server refuses c. The run says what
// failed and does not claim success; every article is whole in exactly one
// place; the server has been sent an article again only where the file
// stayed after an answer; and the next clean run finishes the job, sending
// again only what the failed run left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "artpost/tests/outgoing.h"
#include "artpull/tests/fake_server.h"

using post_test::message_id_of;
using post_test::Outgoing;

namespace {

using Names = std::vector<std::string>;

// What a killed run left of a's replacement: part of a new file, never an
// article, which the next run removes before anything else.
constexpr char kLeftOver[] = ".artpost-new.a";

struct FaultRow {
  const char* what;
  // "OP", "OP NAME" or either followed by " after LINE": the first call in
  // the seam's trace of that kind (or that line), or the first after LINE.
  const char* call;
  int err;
  int status;
  const char* failure;  // what the run says failed, before the error's words
  const char* places;   // where a, b and c are after it: o(ut), s(ent), r(ejected)
  const char* sent;     // which of them the server received whole, in order
};
void PrintTo(const FaultRow& r, std::ostream* os) {
  *os << r.what;
}

// The letters of the articles received, in order.
std::string letters(const std::vector<std::string>& received) {
  std::string out;
  for (const std::string& r : received) out += post_test::which_of(r);
  return out;
}

std::string sorted(std::string s) {
  std::sort(s.begin(), s.end());
  return s;
}

// The three articles, a killed run's left-over, and the server.
struct Scene {
  Scene() {
    post_test::write_three(box);
    th::write_file(box.out() / kLeftOver, "From: poster@exa");
  }

  post_test::Run faulty_run(const std::string& faults, const std::string& trace = "") const {
    std::vector<std::string> env{"ARTPULL_FAULT=" + faults};
    if (!trace.empty()) env.push_back("ARTPULL_FAULT_TRACE=" + trace);
    return box.run(srv.address(), env, ARTPOST_FAULTY_PATH);
  }

  // Each article whole in the one place `places` names, and nothing else
  // there but NAME.why beside a rejected one and the left-over while no run
  // has got to it.
  void expect_placed(const std::string& places) const {
    Names out, sent, rejected;
    for (std::size_t i = 0; i < places.size(); ++i) {
      const std::string name(1, post_test::kThree[i]);
      Names& in = places[i] == 'o' ? out : places[i] == 's' ? sent : rejected;
      in.push_back(name);
      if (&in == &rejected) in.push_back(name + ".why");
      const std::string dir = places[i] == 'o' ? "" : places[i] == 's' ? "sent/" : "rejected/";
      EXPECT_TRUE(post_test::whole(name[0], box.read(dir + name)))
          << dir << name << " holds \"" << box.read(dir + name) << "\"";
    }
    Names here = box.names();
    std::erase_if(here, [](const std::string& n) {
      return n == "sent" || n == "rejected" || n == kLeftOver;
    });
    EXPECT_EQ(here, out);
    EXPECT_EQ(box.names("sent"), sent);
    EXPECT_EQ(box.names("rejected"), rejected);
  }

  Outgoing box;
  mutable FakeServer srv{post_test::three_server()};
};

// The fault for the row: its call found in the trace of a clean run of its
// own, and counted among the calls of its kind.
std::string plan_for(const FaultRow& row) {
  const Scene clean;
  const std::string trace = (clean.box.aux() / "trace").string();
  const post_test::Run r = clean.faulty_run("", trace);
  EXPECT_EQ(r.status, 1) << r.err;  // c is refused
  std::string call = row.call, after;
  if (const std::size_t cut = call.find(" after "); cut != std::string::npos) {
    after = call.substr(cut + 7);
    call.resize(cut);
  }
  const std::string op = call.substr(0, call.find(' '));
  std::istringstream lines(th::read_file(trace).value_or(""));
  bool past = after.empty();
  int seen = 0, n = 0;
  for (std::string l; n == 0 && std::getline(lines, l);) {
    if (l.substr(0, l.find(' ')) == op) {
      ++seen;
      if (past && (call == op || l == call)) n = seen;
    }
    if (l == after) past = true;
  }
  if (n == 0) {
    ADD_FAILURE() << "no " << row.call << " in the trace";
    return "";
  }
  return op + ":" + std::to_string(n) + ":" + std::to_string(row.err);
}

class FileFault : public ::testing::TestWithParam<FaultRow> {
 protected:
  Scene scene_;
};

TEST_P(FileFault, EveryArticleWholeInOnePlaceAndTheNextRunFinishes) {
  const FaultRow& row = GetParam();
  const std::string plan = plan_for(row);
  ASSERT_FALSE(plan.empty());
  SCOPED_TRACE(plan);

  const Outgoing& box = scene_.box;
  FakeServer& srv = scene_.srv;
  const post_test::Run r = scene_.faulty_run(plan);
  EXPECT_EQ(r.status, row.status) << r.err;
  const std::string said = std::string(row.failure) + ": " + std::strerror(row.err);
  EXPECT_NE(r.err.find(said), std::string::npos) << "no \"" << said << "\" in\n" << r.err;
  scene_.expect_placed(row.places);
  // The run's last line counts what waits still: every article when the
  // out directory could not even be listed. A run that tried nothing
  // counts nothing.
  const std::string waiting = std::to_string(std::count(row.places, row.places + 3, 'o'));
  const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
  if (row.status == 2) {
    EXPECT_EQ(last.find(" sent, "), std::string::npos) << last;
  } else if (last.find("every article left") == std::string::npos) {
    EXPECT_NE(last.find(", " + waiting + " left for the next run"), std::string::npos) << last;
  } else {
    EXPECT_STREQ(row.places, "ooo") << last;
  }
  const std::vector<std::string> first = srv.received();
  EXPECT_EQ(letters(first), row.sent) << r.err;

  const post_test::Run next = box.run(srv.address());
  // Failed again only where c waits to be refused.
  EXPECT_EQ(next.status, row.places[2] == 'o' ? 1 : 0) << next.err;
  scene_.expect_placed("ssr");
  EXPECT_EQ(box.names(), (Names{"rejected", "sent"}));
  EXPECT_NE(box.read("rejected/c.why").find("441 437 Unwanted newsgroup"), std::string::npos)
      << box.read("rejected/c.why");

  // The next run sends what the failed one left in the out directory, and
  // nothing else: an article the server had already answered goes again
  // under the same Message-ID, and is answered as a duplicate.
  const std::vector<std::string> all = srv.received();
  ASSERT_GE(all.size(), first.size());
  std::string left;
  for (std::size_t i = 0; i < 3; ++i)
    if (row.places[i] == 'o') left += post_test::kThree[i];
  EXPECT_EQ(sorted(letters({all.begin() + static_cast<std::ptrdiff_t>(first.size()), all.end()})),
            left);
  const std::string id = message_id_of(box.read("sent/a"));
  for (const std::string& a : all)
    if (post_test::which_of(a) == 'a') {
      EXPECT_EQ(message_id_of(a), id);
    }
  EXPECT_EQ(sorted(letters(srv.posted())), "ab") << "each good article taken once";
}

// The errors are those a disk, a quota or a permission gives.
const FaultRow kRows[] = {
    // Before any article: nothing moves, nothing is sent.
    {"lock", "lock .", EIO, 2, "out: cannot lock it", "ooo", ""},
    {"left_over_listing", "names .", EIO, 1, "cannot list the out directory", "ooo", ""},
    {"left_over_removal", "remove .artpost-new.a", EACCES, 1, "cannot remove .artpost-new.a", "ooo",
     ""},
    {"articles_listing", "names . after names .", EIO, 1, "cannot list the out directory", "ooo",
     ""},
    // a's Message-ID: a stays as it was (or, once the new file is in its
    // place, with its ID), unsent; b and c go their way.
    {"reading", "read a", EIO, 1, "a: left for the next run: cannot read a", "osr", "bc"},
    {"id_create", "create .artpost-new.a", ENOSPC, 1, "cannot create .artpost-new.a", "osr", "bc"},
    {"id_write", "write after create .artpost-new.a", ENOSPC, 1, "cannot write .artpost-new.a",
     "osr", "bc"},
    {"id_sync", "sync after create .artpost-new.a", EIO, 1, "cannot sync .artpost-new.a", "osr",
     "bc"},
    {"id_close", "close after create .artpost-new.a", EIO, 1, "cannot close .artpost-new.a", "osr",
     "bc"},
    {"id_replace", "replace .artpost-new.a", EACCES, 1, "cannot put .artpost-new.a in place of a",
     "osr", "bc"},
    {"id_dir_sync", "dirsync . after replace .artpost-new.a", EIO, 1,
     "cannot sync the out directory", "osr", "bc"},
    // Read again for the send, after the go-ahead: the session is given up
    // with nothing of a sent, and all three wait.
    {"reading_to_send", "read a after read c", EIO, 1, "left for the next run: cannot read a",
     "ooo", ""},
    // a is sent but stays: the next run sends it again, answered as a
    // duplicate.
    {"sent_mkdir", "mkdir sent", EACCES, 1, "cannot make the directory sent", "ooo", "a"},
    {"sent_rename", "rename a", EACCES, 1, "cannot move a to sent/", "ooo", "a"},
    // a is in sent/, and said to be there, but a power loss may bring it
    // back; the others go their way.
    {"sent_dir_sync", "dirsync sent", EIO, 1,
     ">: sent; now sent/a, but cannot sync the directory sent", "ssr", "abc"},
    {"sent_out_dir_sync", "dirsync . after rename a", EIO, 1,
     ">: sent; now sent/a, but cannot sync the out directory", "ssr", "abc"},
    // c is refused but stays, with no NAME.why left of it: the next run
    // offers it again and it is refused again.
    {"rejected_mkdir", "mkdir rejected", EACCES, 1, "cannot make the directory rejected", "sso",
     "abc"},
    {"why_create", "create rejected/c.why", EACCES, 1, "cannot create rejected/c.why", "sso",
     "abc"},
    {"why_write", "write after create rejected/c.why", ENOSPC, 1, "cannot write rejected/c.why",
     "sso", "abc"},
    {"why_sync", "sync after create rejected/c.why", EIO, 1, "cannot sync rejected/c.why", "sso",
     "abc"},
    {"why_close", "close after create rejected/c.why", EIO, 1, "cannot close rejected/c.why", "sso",
     "abc"},
    {"rejected_rename", "rename c", EACCES, 1, "cannot move c to rejected/c", "sso", "abc"},
    // c is in rejected/ with its reason, in doubt as a is above.
    {"rejected_dir_sync", "dirsync rejected", EIO, 1,
     "now rejected/c, but cannot sync the directory rejected", "ssr", "abc"},
    {"rejected_out_dir_sync", "dirsync . after rename c", EIO, 1,
     "now rejected/c, but cannot sync the out directory", "ssr", "abc"},
};

INSTANTIATE_TEST_SUITE_P(Rows, FileFault, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
