// SIGKILL at every step of an article's life, and reruns until the poster
// ends by itself: the server then holds every good article exactly once,
// and the out directory nothing but sent/ and rejected/.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "artpost/tests/outgoing.h"
#include "artpull/tests/fake_server.h"

using post_test::article;
using post_test::message_id_of;
using post_test::Outgoing;

namespace {

using Names = std::vector<std::string>;
constexpr int kKilled = 128 + SIGKILL;
constexpr int kMaxReruns = 5;

// Three good articles, one with a Message-ID of its own, and a bad one.
void write_articles(const Outgoing& box) {
  box.write("a", article("a", "<own@post.test>"), std::chrono::seconds(40));
  box.write("b", article("b"), std::chrono::seconds(30));
  box.write("c", article("c"), std::chrono::seconds(20));
  box.write("bad", "Newsgroups: test.a\nSubject: no sender\n\nbody\n", std::chrono::seconds(10));
}

// Reruns until a run ends by itself, then checks what the server holds.
void settle_and_check(const Outgoing& box, FakeServer& srv) {
  post_test::Run r;
  for (int i = 0; i < kMaxReruns; ++i) {
    r = box.run(srv.address());
    if (r.status == 0 || r.status == 1) break;
  }
  ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
  EXPECT_EQ(box.names(), (Names{"rejected", "sent"}));
  EXPECT_EQ(box.names("sent"), (Names{"a", "b", "c"}));
  EXPECT_EQ(box.names("rejected"), (Names{"bad", "bad.why"}));
  const auto posted = srv.posted();
  std::multiset<std::string> ids;
  for (const auto& p : posted) ids.insert(message_id_of(p));
  std::multiset<std::string> want;
  for (const char* name : {"a", "b", "c"})
    want.insert(message_id_of(box.read(std::string("sent/") + name)));
  EXPECT_EQ(ids, want) << "each article once, under the ID in its file";
  EXPECT_EQ(want.count("<own@post.test>"), 1u);
  EXPECT_EQ(want.size(), 3u);
}

struct KillCase {
  const char* point;
  int times;  // how many points the run may reach before it dies there
};

class Kill : public ::testing::TestWithParam<KillCase> {};

TEST_P(Kill, AtThisPointThenRerunsUntilDone) {
  const KillCase& c = GetParam();
  FakeServer srv({});
  Outgoing box;
  write_articles(box);
  for (int n = 1; n <= c.times; ++n) {
    SCOPED_TRACE(std::string(c.point) + ":" + std::to_string(n));
    Outgoing fresh;
    FakeServer own({});
    write_articles(fresh);
    const post_test::Run killed = fresh.run(
        own.address(), {"ARTPOST_KILL_AT=" + std::string(c.point) + ":" + std::to_string(n)},
        ARTPOST_KILLABLE_PATH);
    EXPECT_EQ(killed.status, kKilled) << killed.err;
    settle_and_check(fresh, own);
  }
  // Killed at this point in every run, as long as it is reached, and one
  // run after another.
  for (int i = 0; i < 6; ++i) {
    const post_test::Run r = box.run(
        srv.address(), {"ARTPOST_KILL_AT=" + std::string(c.point) + ":1"}, ARTPOST_KILLABLE_PATH);
    if (r.status != kKilled) break;
  }
  settle_and_check(box, srv);
}

INSTANTIATE_TEST_SUITE_P(Points, Kill,
                         ::testing::Values(KillCase{"id-written", 2}, KillCase{"sending", 3},
                                           KillCase{"answered", 3}, KillCase{"moved", 4}),
                         [](const auto& info) {
                           std::string n = info.param.point;
                           std::erase(n, '-');
                           return n;
                         });

// A kill from outside while the server holds the article half received.
TEST(KillFromOutside, DuringTheSend) {
  FakeServer srv({.hold_in_article = true});
  Outgoing box;
  write_articles(box);
  const pid_t pid = box.start(srv.address());
  ASSERT_TRUE(srv.wait_for_the_hold(std::chrono::seconds(60)));
  ::kill(pid, SIGKILL);
  EXPECT_EQ(box.finish(pid).status, kKilled);
  settle_and_check(box, srv);
}

// Every point in turn over the runs of one out directory.
TEST(KillFromOutside, EveryPointInTurn) {
  FakeServer srv({});
  Outgoing box;
  write_articles(box);
  for (const char* at :
       {"id-written:1", "sending:1", "answered:1", "moved:2", "sending:1", "answered:1", "moved:1"})
    box.run(srv.address(), {std::string("ARTPOST_KILL_AT=") + at}, ARTPOST_KILLABLE_PATH);
  settle_and_check(box, srv);
}

}  // namespace
