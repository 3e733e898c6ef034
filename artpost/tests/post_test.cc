// artpost against the scripted server: each answer and each broken
// connection of the table, where the file goes and what the server holds,
// the check of bad articles, the order, the lock, and what is shown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "artpost/tests/outgoing.h"
#include "artpull/tests/fake_server.h"
#include "artpull/tests/support.h"

namespace fs = std::filesystem;
using post_test::article;
using post_test::message_id_of;
using post_test::Outgoing;

namespace {

using Names = std::vector<std::string>;
// In alphabetical order, since names() sorts what it lists and the comparison is exact.
const Names kOnlyEnds{"rejected", "sent"};

enum class Ends { kSent, kRejected, kLeft };

// One line of the table: how the scripted server behaves and what must come of it. The rows are
// filled by position, so a new field belongs at the end with a default, as kept and env are.
struct Row {
  const char* name;
  FakeOptions server;
  Ends first;        // where the first run leaves the article
  int status;        // of the first run
  const char* says;  // in its messages
  // Counted over both runs. With kLeft, 0 also says that the server gives the same answer every
  // time, so OneArticle makes no second run.
  int kept = 1;      // articles the server holds in the end
  std::vector<std::string> env = {};
};

// GoogleTest finds this by its name and argument types and prints the row's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

class Table : public ::testing::TestWithParam<Row> {};

// One article without a Message-ID through a first run and, when that left
// it, a second on the same server: the server holds it at most once, under
// the ID written into the file before the first attempt.
TEST_P(Table, OneArticle) {
  const Row& row = GetParam();
  FakeServer srv(row.server);
  Outgoing box;
  box.write("reply", article("one"));
  const post_test::Run r = box.run(srv.address(), row.env);
  EXPECT_EQ(r.status, row.status) << r.err;
  EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
  // Looks only where the row says the file should be. read() gives "" for a file that isn't there,
  // so an article in the wrong place fails the next check as well as one without an ID.
  const std::string id = message_id_of(box.read(row.first == Ends::kSent       ? "sent/reply"
                                                : row.first == Ends::kRejected ? "rejected/reply"
                                                                               : "reply"));
  ASSERT_NE(id, "") << "the file has no Message-ID";
  // The ID was made during the run, so it is read from the file first and then looked for in the
  // messages.
  EXPECT_NE(r.err.find(id), std::string::npos) << r.err;
  // A break settles on the next run; an answer the server gives every time
  // leaves the article where it is.
  const bool rerun = row.first == Ends::kLeft && row.kept > 0;
  if (row.first == Ends::kLeft) {
    EXPECT_EQ(box.names(), (Names{"reply"}));
  }
  if (rerun) {
    // The second run meets the same server object, which still holds whatever it took in the
    // first. In DroppedBeforeTheAnswer, for example, the poster can't know whether its article
    // arrived; the rerun must end with status 0, the same ID in sent/ and one copy on the server.
    const post_test::Run again = box.run(srv.address(), row.env);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(message_id_of(box.read("sent/reply")), id);
  }
  // The server's own answer must reach the reason file as well as the messages, so the same text
  // is looked for in both.
  if (row.first == Ends::kRejected) {
    EXPECT_EQ(box.names("rejected"), (Names{"reply", "reply.why"}));
    EXPECT_NE(box.read("rejected/reply.why").find(row.says), std::string::npos);
  }
  // An exact list, so a left-over new file or a needless sent/ or rejected/ fails too.
  // ServiceGoingAway, left with kept 0, expects just "reply"; DroppedInTheArticle, left with kept
  // 1, has been rerun and expects just "sent".
  EXPECT_EQ(box.names(), row.first == Ends::kRejected        ? Names{"rejected"}
                         : row.first == Ends::kSent || rerun ? Names{"sent"}
                                                             : Names{"reply"});
  const auto posted = srv.posted();
  // An assertion that ends the test, because posted[0] below must exist when kept is 1.
  ASSERT_EQ(posted.size(), static_cast<std::size_t>(row.kept));
  if (row.kept) {
    EXPECT_EQ(message_id_of(posted[0]), id);
    // Sent as written, lines in CR LF on the wire and the dots unstuffed.
    EXPECT_EQ(posted[0], box.read(row.first == Ends::kRejected ? "rejected/reply" : "sent/reply"));
    // The file has bare LF line ends, so the poster must have turned each of them into CR LF while
    // sending.
    EXPECT_EQ(srv.bare_lf_lines(), 0);
  }
}

const std::string kId = "<taken@post.test>";

// Each row's name becomes part of the test's name, so it must be unique and made of letters and
// digits. The answers divide by what they say of the article: a 435 inside the 441 means the
// server has it, so it goes to sent/ with status 0 though kept is 0; a 437 or 440 is final and
// rejects it; a 400, a 436 or a lost connection leaves it. The ARTPOST_IHAVE=1 rows check the same
// division when the article is offered by IHAVE.
INSTANTIATE_TEST_SUITE_P(
    Answers, Table,
    ::testing::Values(Row{"Posted", {}, Ends::kSent, 0, ": sent; now sent/reply"},
                      Row{"RefusedAsDuplicate",
                          {.posted_reply = "441 435 Duplicate"},
                          Ends::kSent,
                          0,
                          "the server has it already (\"441 435 Duplicate\")",
                          0},
                      Row{"Refused",
                          {.posted_reply = "441 437 Unwanted newsgroup"},
                          Ends::kRejected,
                          1,
                          "441 437 Unwanted newsgroup",
                          0},
                      Row{"PostingNotAllowed",
                          {.post_reply = "440 posting not allowed"},
                          Ends::kRejected,
                          1,
                          "440 posting not allowed",
                          0},
                      Row{"ServiceGoingAway",
                          {.post_reply = "400 going away"},
                          Ends::kLeft,
                          1,
                          "left for the next run: POST answered \"400 going away\"",
                          0},
                      Row{"DroppedBeforeTheGoAhead",
                          {.post_drop = PostDrop::kBeforeGoAhead},
                          Ends::kLeft,
                          1,
                          "left for the next run: the server closed the connection"},
                      Row{"DroppedInTheArticle",
                          {.post_drop = PostDrop::kInArticle},
                          Ends::kLeft,
                          1,
                          "left for the next run"},
                      Row{"DroppedBeforeTheAnswer",
                          {.post_drop = PostDrop::kBeforeAnswer},
                          Ends::kLeft,
                          1,
                          "left for the next run"},
                      Row{"ClosesOnQuit", {.close_on_quit = true}, Ends::kSent, 0, ": sent"},
                      Row{"Ihave", {}, Ends::kSent, 0, ": sent", 1, {"ARTPOST_IHAVE=1"}},
                      Row{"IhaveLater",
                          {.ihave_reply = "436 try later"},
                          Ends::kLeft,
                          1,
                          "IHAVE answered \"436 try later\"",
                          0,
                          {"ARTPOST_IHAVE=1"}},
                      Row{"IhaveRefused",
                          {.posted_reply = "437 bad newsgroup"},
                          Ends::kRejected,
                          1,
                          "437 bad newsgroup",
                          0,
                          {"ARTPOST_IHAVE=1"}},
                      Row{"IhaveDroppedBeforeTheAnswer",
                          {.post_drop = PostDrop::kBeforeAnswer},
                          Ends::kLeft,
                          1,
                          "left for the next run",
                          1,
                          {"ARTPOST_IHAVE=1"}},
                      Row{"TransitBecomesReader",
                          {.capabilities = {"VERSION 2", "IHAVE", "MODE-READER"}, .transit = true},
                          Ends::kSent,
                          0,
                          ": sent"}),
    [](const auto& info) { return std::string(info.param.name); });

// ARTPULL_NETRC is relative to where the poster starts, not to the out
// directory it works in.
TEST(Post, LoginComesFromTheNetrcWhereThePosterStarted) {
  // This server wants a login, so the one article it holds afterwards shows that the netrc in
  // base() was found, although the poster works in out/.
  FakeServer srv({.user = "poster", .password = "secret"});
  Outgoing box;
  spit(box.base() / "netrc", "machine 127.0.0.1 login poster password secret\n");
  fs::permissions(box.base() / "netrc", fs::perms::owner_read | fs::perms::owner_write);
  box.write("a", article("a"));
  const post_test::Run r = box.run(srv.address(), {"ARTPULL_NETRC=netrc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv.posted().size(), 1u);
  // A refused login is a set-up error: nothing moves.
  FakeServer wrong({.user = "poster", .password = "other"});
  // Same machine name, same netrc, another password on the server: just the login differs from the
  // run before.
  box.write("b", article("b"));
  const post_test::Run refused = box.run(wrong.address(), {"ARTPULL_NETRC=netrc"});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_NE(refused.err.find("login refused"), std::string::npos) << refused.err;
  // sent/ is from the first run; b is still in the out directory and there is no rejected/, since
  // a refused login says nothing about the article.
  EXPECT_EQ(box.names(), (Names{"b", "sent"}));
}

TEST(Post, BadArticlesAreRejectedWithTheirReasonAndNothingOfThemIsSent) {
  FakeServer srv({});
  Outgoing box;
  // The ages put the four bad articles before the good one, so the run must carry on past each
  // rejection to reach it.
  box.write("no-groups", "From: a@b\nSubject: s\n\nbody\n", std::chrono::seconds(50));
  box.write("no-from", "Newsgroups: test.a\nSubject: s\n\nbody\n", std::chrono::seconds(40));
  // The NUL is added as a string of length one, because a "\0" literal would be read as an empty C
  // string.
  box.write("nul", article("nul") + std::string(1, '\0'), std::chrono::seconds(30));
  box.write("no-colon", "From: a@b\nNewsgroups test.a\nSubject: s\n\nbody\n",
            std::chrono::seconds(20));
  box.write("good", article("good"), std::chrono::seconds(10));
  const post_test::Run r = box.run(srv.address());
  // One rejected article is enough for status 1, even though another was sent.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(box.names(), kOnlyEnds);
  EXPECT_EQ(box.names("sent"), (Names{"good"}));
  EXPECT_EQ(box.read("rejected/no-groups.why"), "not sent: no Newsgroups header field\n");
  EXPECT_EQ(box.read("rejected/no-from.why"), "not sent: no From header field\n");
  EXPECT_EQ(box.read("rejected/nul.why"), "not sent: the file holds a NUL byte\n");
  EXPECT_EQ(box.read("rejected/no-colon.why"), "not sent: header line 2 has no colon\n");
  // The rejected files are as they were: no Message-ID was added to them.
  EXPECT_EQ(box.read("rejected/no-from"), "Newsgroups: test.a\nSubject: s\n\nbody\n");
  const auto commands = srv.commands();
  // Counting commands shows that the bad articles were stopped before POST was even asked for, not
  // merely refused by the server.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "POST"), 1);
  EXPECT_EQ(srv.posted().size(), 1u);
  EXPECT_NE(r.err.find("1 sent, 4 rejected, 0 left for the next run"), std::string::npos) << r.err;
}

TEST(Post, OldestFirstAndNothingButTheIdAndTheAnswerShown) {
  FakeServer srv({});
  Outgoing box;
  // Names and ages disagree on purpose: by name the order would be a, b, c, but by age it is b (30
  // s), a (20 s), c (10 s).
  box.write("c", article("third"), std::chrono::seconds(10));
  box.write("a", article("second", "<second@post.test>"), std::chrono::seconds(20));
  box.write("b", article("first"), std::chrono::seconds(30));
  box.write(".draft", article("draft"));
  const post_test::Run r = box.run(srv.address());
  EXPECT_EQ(r.status, 0) << r.err;
  const auto posted = srv.posted();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_NE(posted[0].find("Subject: first"), std::string::npos);
  // An article that came with its own Message-ID goes out under that one, not under a new one.
  EXPECT_EQ(message_id_of(posted[1]), "<second@post.test>");
  EXPECT_NE(posted[2].find("Subject: third"), std::string::npos);
  EXPECT_EQ(box.names(), (Names{".draft", "sent"}));
  // Pieces of the header and the body of the articles sent; r.err holds standard output as well as
  // standard error, so neither may show them.
  for (const char* content : {"Subject", "body", "poster@example.org", "test.a"})
    EXPECT_EQ(r.err.find(content), std::string::npos) << content << " shown in " << r.err;
}

TEST(Post, ServerTextIsShownWithItsControlsReplaced) {
  // ESC and BEL in the answer, which a terminal would act on. Each becomes one '?' while the
  // printable "[2J" between them stays, giving "441 no?[2J? thanks".
  FakeServer srv({.posted_reply = "441 no\x1b[2J\x07 thanks"});
  Outgoing box;
  box.write("a", article("a"));
  const post_test::Run r = box.run(srv.address());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("441 no?[2J? thanks"), std::string::npos) << r.err;
  // The reason file gets the server's text too, and people read it on a terminal as well.
  EXPECT_EQ(box.read("rejected/a.why").find('\x1b'), std::string::npos);
}

TEST(Post, NothingWaitingMeansNoConnection) {
  FakeServer srv({});
  Outgoing box;
  // A dot file is not an article, so with nothing else in the directory the run has no work and
  // must end with 0 without connecting.
  box.write(".hidden", article("a"));
  const post_test::Run r = box.run(srv.address());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv.connections(), 0);
  EXPECT_EQ(box.names(), (Names{".hidden"}));
}

TEST(Post, ClashesInSentAreNeverOverwritten) {
  FakeServer srv({});
  Outgoing box;
  fs::create_directory(box.out() / "sent");
  spit(box.out() / "sent" / "reply", "an older reply\n");
  // Same name as the file already in sent/, so the move must choose the next free one, reply.1.
  box.write("reply", article("newer"));
  EXPECT_EQ(box.run(srv.address()).status, 0);
  EXPECT_EQ(box.read("sent/reply"), "an older reply\n");
  // The ID is made by the run and can't be written here in advance; it is compared with the one
  // the server received.
  EXPECT_EQ(message_id_of(box.read("sent/reply.1")), message_id_of(srv.posted().at(0)));
}

TEST(Post, SetUpErrorsExitTwoAndMoveNothing) {
  FakeServer srv({});
  Outgoing box;
  // One article serves all the cases: if a run moved it, the check of names in that case would
  // fail.
  box.write("a", article("a"));
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string server;
    const char* says;
  };
  // The first three are wrong in the settings or the arguments themselves; the last comes out only
  // in talking to the server, which has no TLS to offer. All must give status 2, apart from the 1
  // that means an article was rejected or left.
  const std::vector<Case> cases{
      {"bad setting", {"ARTPOST_IHAVE=yes"}, srv.address(), "ARTPOST_IHAVE must be"},
      {"bad domain", {"ARTPOST_DOMAIN=a..b"}, srv.address(), "ARTPOST_DOMAIN must be"},
      {"bad server", {}, "nntp://", "is not a server"},
      {"TLS required", {"ARTPULL_TLS=require"}, srv.address(), "offers no TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const post_test::Run r = box.run(c.server, c.env);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // No sent/ or rejected/ either: the directory must look as it did before the run.
    EXPECT_EQ(box.names(), (Names{"a"}));
  }
  // No out directory.
  fs::remove_all(box.out());
  const post_test::Run r = box.run(srv.address());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot enter the out directory out"), std::string::npos) << r.err;
}

TEST(Post, AnotherRunHoldsTheDirectory) {
  FakeServer srv({});
  Outgoing box;
  box.write("a", article("a"));
  // A flock belongs to the open file description, so the lock taken through this descriptor shuts
  // out the poster, which opens the directory for itself. It has to be held until the run has
  // ended.
  const int held = ::open(box.out().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const post_test::Run r = box.run(srv.address());
  ::close(held);
  EXPECT_EQ(r.status, 2);
  // The poster must give up at once rather than wait for the lock, which is not released until
  // after box.run() returns.
  EXPECT_NE(r.err.find("another run holds this directory"), std::string::npos) << r.err;
  EXPECT_EQ(box.read("a"), article("a"));  // not even given its Message-ID
  // The lock comes before the network: a run that can't have the directory doesn't connect.
  EXPECT_EQ(srv.connections(), 0);
}

TEST(Post, InterruptLeavesTheArticleAndEndsByTheSignal) {
  // The server stops in the middle of receiving the article, which gives the signal a fixed moment
  // to arrive.
  FakeServer srv({.hold_in_article = true});
  Outgoing box;
  box.write("a", article("a"));
  const pid_t pid = box.start(srv.address());
  // Without this wait the signal could come before the poster has connected, and the test would
  // check something else.
  ASSERT_TRUE(srv.wait_for_the_hold(std::chrono::seconds(60)));
  ::kill(pid, SIGINT);
  const post_test::Run r = box.finish(pid);
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_NE(r.err.find("left for the next run: interrupted"), std::string::npos) << r.err;
  EXPECT_EQ(box.names(), (Names{"a"}));
  // An article cut off half way does not count as posted, so the next run may send it again.
  EXPECT_TRUE(srv.posted().empty());
}

}  // namespace
