// The multi-server driver through its real binary: the command line, server
// lines and the line rules, the exchange with the fetcher, the group list's
// replacement and the batch file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/tolvera2_support.h"

namespace {

// Named after the program, so that its tests are easy to select.
using tolvera2 = t2::Tolvera2;

using namespace std::string_literals;
using t2::crlf;
using t2::kFetch;

// ---- command line ---------------------------------------------------------------

struct ArgCase {
  // Used as the last part of the test's name by the lambda in the instantiation below, so it must
  // be unique within the table and keep to letters, digits and underscores, as GoogleTest
  // requires.
  const char* name;
  std::vector<std::string> args;
  // False where no fetcher was named. It then drives three expectations at once: exit status 1
  // instead of 0, a list that keeps its bytes, and an empty call log.
  bool fetcher_runs;
  bool own_list;  // the run works on "my.lst" instead of "groups.id"
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case would be printed as a dump of the struct's raw bytes.
void PrintTo(const ArgCase& c, std::ostream* os) {
  *os << c.name;
}

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base and make the class ambiguous.
class ArgumentForms : public tolvera2, public ::testing::WithParamInterface<ArgCase> {};

// Both lists exist in every case and name different groups, so the list that was used shows in
// three places: the file that changed, the fetcher's argument and the displayed line.
TEST_P(ArgumentForms, ChooseProgramAndList) {
  const ArgCase& c = GetParam();
  list(crlf({"g alt.one"}));
  put("my.lst", crlf({"m alt.two"}));
  put("old", "OLD");  // lying there before the run: batched at the first group
  // The one planned call overwrites the exchange file. Its line then becomes the whole of the list
  // in use, which has a single group and no server line.
  plan({th::Call().ex("changed\r\n")});

  auto r = run(c.args);
  // No program: every start fails, which the status tells.
  ASSERT_TRUE(r.exited_with(c.fetcher_runs ? 0 : 1)) << r.describe();
  // "my.lst" counts only when the command line has exactly two words. With one word, or with three
  // or four, the run works on groups.id.
  const std::string used = c.own_list ? "my.lst" : "groups.id";
  const std::string other = c.own_list ? "groups.id" : "my.lst";
  const std::string before = c.own_list ? crlf({"m alt.two"}) : crlf({"g alt.one"});
  EXPECT_EQ(get(used), c.fetcher_runs ? "changed\r\n" : before);
  EXPECT_EQ(get(other), c.own_list ? crlf({"g alt.one"}) : crlf({"m alt.two"}));
  auto log = calls();
  if (c.fetcher_runs) {
    ASSERT_EQ(log.size(), 1u);
    // The program must be started under the very spelling it was given, not under a resolved or
    // absolute path.
    EXPECT_EQ(log[0].argv0, kFetch);
    // Neither list has a SERVER line, so the server part is empty and yields no argument. What
    // remains is the last word of the line: "g alt.one" gives "alt.one".
    EXPECT_EQ(log[0].args, std::vector<std::string>{c.own_list ? "alt.two" : "alt.one"});
  } else {
    EXPECT_TRUE(log.empty());
  }
  // No terminal: the display goes to standard output.
  EXPECT_EQ(r.out, std::string(c.own_list ? " alt.two" : " alt.one") + "\n\n.\n");
  // "old" is batched even when no fetcher could be started, and it accounts for the single dot in
  // the display above. The planned call leaves no article, so the batch holds this one entry.
  EXPECT_EQ(get("news.dmp"), th::batch_entry("OLD"));
  EXPECT_FALSE(has("old"));
  // groups.tmp is the new list while it is being built and group.id is the exchange file. A run
  // that reaches its end leaves neither behind.
  EXPECT_FALSE(has("groups.tmp"));
  EXPECT_FALSE(has("group.id"));
}

// Empty words are dropped before counting: {"", kFetch, "", "my.lst", ""} counts as two words and
// picks my.lst. {kFetch, "my.lst", "extra"} counts as three, so the fetcher still runs but on
// groups.id.
INSTANTIATE_TEST_SUITE_P(
    tolvera2, ArgumentForms,
    ::testing::Values(ArgCase{"None", {}, false, false}, ArgCase{"One", {kFetch}, true, false},
                      ArgCase{"ExactlyTwo", {kFetch, "my.lst"}, true, true},
                      ArgCase{
                          "EmptyArgumentsAreNoWords", {"", kFetch, "", "my.lst", ""}, true, true},
                      ArgCase{"Three", {kFetch, "my.lst", "extra"}, true, false},
                      ArgCase{"Four", {kFetch, "my.lst", "x", "y"}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- server lines, group lines and the line rules ----------------------------------------

struct LineCase {
  const char* name;
  // The raw bytes of groups.id, line ends included, so that a case can use a lone CR, a lone LF, a
  // Ctrl-Z or no line end at all.
  std::string list;
  // The command tail split at blanks and tabs. A NUL ends the argument it stands in and the rest
  // of that word is lost: "ne\0ws alt.\0tail" arrives as "ne" and "alt.".
  std::vector<std::vector<std::string>> args;  // per fetch
  std::vector<std::string> exchanges;          // what each fetch found in the exchange file
  // A tail is the server, one blank and the last word of the group line, and the blank stays when
  // either side is empty: server "s2" with an empty group shows "s2 ", and no server with "g a1"
  // shows " a1".
  std::vector<std::string> tails;              // the command tails shown
  // Lines are written back with CR LF however they ended before: "g a1\rg a2\r" becomes "g a1\r\ng
  // a2\r\n". A list that ends in a SERVER line gains an empty line, because an empty group is
  // fetched for that server.
  std::string new_list;                        // the fetcher leaves every line as it is
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class Lines : public tolvera2, public ::testing::WithParamInterface<LineCase> {};

// Follows each list line to the four places it reaches: the fetcher's arguments, the exchange
// file, the display and the new list. They differ on purpose, since the arguments and the display
// hold the last word while the exchange file and the new list hold the whole line.
TEST_P(Lines, ReachFetcherAndNewList) {
  const LineCase& c = GetParam();
  list(c.list);
  auto r = run();
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(call_args(), c.args);
  std::vector<std::string> seen;
  // An exchange file that was not there gets a text of its own, so that it cannot pass for an
  // empty one.
  for (const auto& call : calls()) seen.push_back(call.exchange.value_or("<missing>"));
  EXPECT_EQ(seen, c.exchanges);
  std::string shown;
  // Each fetch shows its tail, an empty line and a row with one dot per article. No articles are
  // left here, so the row is empty and three line ends follow the tail.
  for (const auto& t : c.tails) shown += t + "\n\n\n";
  EXPECT_EQ(r.out, shown);
  EXPECT_EQ(get("groups.id"), c.new_list);
}

// 40 bytes: 26 letters, 10 digits and 4 capitals.
const std::string kS40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
// A server value with scheme and port, 44 bytes long. Its slashes and colons must not split it, so
// it has to arrive as one argument.
const std::string kS60 = "nntps://reader.news.longprovider.example:563";
// 7 bytes of key and 293 of value make a line of 300. Cut to 255 bytes, it leaves a server of 255
// - 7 = 248 bytes.
const std::string kLongServer = "SERVER=" + std::string(293, 's');
// Also 300 bytes. Cut to 255, it leaves a last word of 255 - 2 = 253 bytes after "g ".
const std::string kLongGroup = "g " + std::string(298, 'a');

// The key may stand anywhere in a line and in any case, and the server is all that follows its
// first occurrence. The line right after a server line is taken as a group even if it holds the
// key: after "SERVER=a", the line "SERVER=b x" is fetched as group "x" from "a". The last word
// starts after the last blank, so "g alt.x " gives an empty one, and a line without a blank loses
// its first byte: "alt.test" gives "lt.test".
INSTANTIATE_TEST_SUITE_P(
    tolvera2, Lines,
    ::testing::Values(LineCase{"KeyInMixedCase",
                               crlf({"Server=news.a", "g alt.x"}),
                               {{"news.a", "alt.x"}},
                               {"g alt.x\r\n"},
                               {"news.a alt.x"},
                               crlf({"Server=news.a", "g alt.x"})},
                      LineCase{"TextBeforeKeyAndBlanksInValue",
                               crlf({"# use sErVeR=News.B now", "g alt.x"}),
                               {{"News.B", "now", "alt.x"}},
                               {"g alt.x\r\n"},
                               {"News.B now alt.x"},
                               crlf({"# use sErVeR=News.B now", "g alt.x"})},
                      LineCase{"LongValueKeptWhole",
                               crlf({"SERVER=" + kS40, "g alt.x"}),
                               {{kS40, "alt.x"}},
                               {"g alt.x\r\n"},
                               {kS40 + " alt.x"},
                               crlf({"SERVER=" + kS40, "g alt.x"})},
                      LineCase{"ServerWithItsPortKeptWhole",
                               crlf({"SERVER=" + kS60, "g alt.x"}),
                               {{kS60, "alt.x"}},
                               {"g alt.x\r\n"},
                               {kS60 + " alt.x"},
                               crlf({"SERVER=" + kS60, "g alt.x"})},
                      LineCase{"ServerLineLastIsFollowedByEmptyGroup",
                               crlf({"g alt.one", "SERVER=s2"}),
                               {{"alt.one"}, {"s2"}},
                               {"g alt.one\r\n", "\r\n"},
                               {" alt.one", "s2 "},
                               crlf({"g alt.one", "SERVER=s2", ""})},
                      LineCase{"SecondOfTwoServerLinesIsAGroup",
                               crlf({"SERVER=a", "SERVER=b x", "g alt.y"}),
                               {{"a", "x"}, {"a", "alt.y"}},
                               {"SERVER=b x\r\n", "g alt.y\r\n"},
                               {"a x", "a alt.y"},
                               crlf({"SERVER=a", "SERVER=b x", "g alt.y"})},
                      LineCase{"GroupsBeforeFirstServerGetOnlyTheLastWord",
                               crlf({"g alt.one", "SERVER=s", "g alt.two"}),
                               {{"alt.one"}, {"s", "alt.two"}},
                               {"g alt.one\r\n", "g alt.two\r\n"},
                               {" alt.one", "s alt.two"},
                               crlf({"g alt.one", "SERVER=s", "g alt.two"})},
                      LineCase{"KeyAtLineEndEmptiesServer",
                               crlf({"SERVER=a", "g alt.one", "x SERVER=", "g alt.two"}),
                               {{"a", "alt.one"}, {"alt.two"}},
                               {"g alt.one\r\n", "g alt.two\r\n"},
                               {"a alt.one", " alt.two"},
                               crlf({"SERVER=a", "g alt.one", "x SERVER=", "g alt.two"})},
                      LineCase{"FirstKeyCounts",
                               crlf({"SERVER=a server=b", "g z"}),
                               {{"a", "server=b", "z"}},
                               {"g z\r\n"},
                               {"a server=b z"},
                               crlf({"SERVER=a server=b", "g z"})},
                      LineCase{"KeyMustMatchExactly",
                               crlf({"SERVER =a", "g SERVER_=b"}),
                               {{"=a"}, {"SERVER_=b"}},
                               {"SERVER =a\r\n", "g SERVER_=b\r\n"},
                               {" =a", " SERVER_=b"},
                               crlf({"SERVER =a", "g SERVER_=b"})},
                      LineCase{"TabsSplitArgumentsButNotTheLastWord",
                               crlf({"SERVER=a\tb", "g c\td"}),
                               {{"a", "b", "c", "d"}},
                               {"g c\td\r\n"},
                               {"a\tb c\td"},
                               crlf({"SERVER=a\tb", "g c\td"})},
                      LineCase{"EmptyGroupLineIsFetched",
                               crlf({"SERVER=s", "g alt.one", "", "g alt.two"}),
                               {{"s", "alt.one"}, {"s"}, {"s", "alt.two"}},
                               {"g alt.one\r\n", "\r\n", "g alt.two\r\n"},
                               {"s alt.one", "s ", "s alt.two"},
                               crlf({"SERVER=s", "g alt.one", "", "g alt.two"})},
                      LineCase{"EmptyLineWithoutServerGivesNoArguments",
                               crlf({""}),
                               {{}},
                               {"\r\n"},
                               {" "},
                               crlf({""})},
                      LineCase{"LastWordRule",
                               crlf({"alt.test", " lead", "g alt.x "}),
                               {{"lt.test"}, {"lead"}, {}},
                               {"alt.test\r\n", " lead\r\n", "g alt.x \r\n"},
                               {" lt.test", " lead", " "},
                               crlf({"alt.test", " lead", "g alt.x "})},
                      LineCase{"NulKeptInLinesAndEndsAnArgument",
                               crlf({"SERVER=ne\0ws"s, "g alt.\0tail"s}),
                               {{"ne", "alt."}},
                               {"g alt.\0tail\r\n"s},
                               {"ne\0ws alt.\0tail"s},
                               crlf({"SERVER=ne\0ws"s, "g alt.\0tail"s})},
                      LineCase{"ControlBytesGoToAFileUnchanged",
                               crlf({"SERVER=s\x01x", "g alt.\x1b[2Jred"}),
                               {{"s\x01x", "alt.\x1b[2Jred"}},
                               {"g alt.\x1b[2Jred\r\n"},
                               {"s\x01x alt.\x1b[2Jred"},
                               crlf({"SERVER=s\x01x", "g alt.\x1b[2Jred"})},
                      LineCase{"LfAloneIsAByteOfTheLine",
                               "g alt.one\ng alt.two\n",
                               {{"alt.two\n"}},
                               {"g alt.one\ng alt.two\n\r\n"},
                               {" alt.two\n"},
                               "g alt.one\ng alt.two\n\r\n"},
                      LineCase{"CrAloneEndsALine",
                               "g a1\rg a2\r",
                               {{"a1"}, {"a2"}},
                               {"g a1\r\n", "g a2\r\n"},
                               {" a1", " a2"},
                               crlf({"g a1", "g a2"})},
                      LineCase{"LastLineWithoutLineEnd",
                               "g a1\r\ng a2",
                               {{"a1"}, {"a2"}},
                               {"g a1\r\n", "g a2\r\n"},
                               {" a1", " a2"},
                               crlf({"g a1", "g a2"})},
                      LineCase{"CtrlZEndsTheList",
                               crlf({"g alt.one"}) + "\x1a" + crlf({"g alt.two"}),
                               {{"alt.one"}},
                               {"g alt.one\r\n"},
                               {" alt.one"},
                               crlf({"g alt.one"})},
                      LineCase{"CtrlZInsideALine",
                               "g alt.one\x1a junk\r\ng alt.two\r\n",
                               {{"alt.one"}},
                               {"g alt.one\r\n"},
                               {" alt.one"},
                               crlf({"g alt.one"})},
                      LineCase{"LinesOver255BytesAreCutTheTailNever",
                               crlf({kLongServer, kLongGroup, "g alt.after"}),
                               // the line keeps 255 bytes, its server 248 and its last word
                               // 253; the tail, 248 + 1 + 253 bytes, reaches the fetcher and
                               // the display whole
                               {{std::string(248, 's'), std::string(253, 'a')},
                                {std::string(248, 's'), "alt.after"}},
                               {kLongGroup.substr(0, 255) + "\r\n", "g alt.after\r\n"},
                               {std::string(248, 's') + " " + std::string(253, 'a'),
                                std::string(248, 's') + " alt.after"},
                               crlf({kLongServer.substr(0, 255), kLongGroup.substr(0, 255),
                                     "g alt.after"})},
                      // A line of 255 bytes, a blank and 254: its last word is 254 bytes.
                      LineCase{"ServerOf40AndLastWordOf254ReachTheFetcherWhole",
                               crlf({"SERVER=" + kS40, " " + std::string(254, 'w')}),
                               {{kS40, std::string(254, 'w')}},
                               {" " + std::string(254, 'w') + "\r\n"},
                               {kS40 + " " + std::string(254, 'w')},
                               crlf({"SERVER=" + kS40, " " + std::string(254, 'w')})}),
    [](const auto& info) { return std::string(info.param.name); });

// No groups means no fetches, yet the run still goes through its end: the list is replaced and the
// temporary files are gone.
TEST_F(tolvera2, EmptyListReplacedByEmptyFileAndNothingShown) {
  list("");
  auto r = run();
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(get("groups.id"), "");
  // get returns an optional, which equals "" only when the file exists. The batch file is
  // therefore made even though nothing was there to go into it.
  EXPECT_EQ(get("news.dmp"), "");
  EXPECT_FALSE(has("group.id"));
  EXPECT_FALSE(has("groups.tmp"));
}

// ---- what the fetcher leaves in the exchange file ------------------------------------

struct ExchangeCase {
  const char* name;
  // What the fetcher does for the first group. Nothing is planned for the second, whose line must
  // come back as it was.
  th::Call call;
  std::string line;  // what goes into the new list for the group
  // Rows that leave this out expect a clean exit. ExitStatusOnlyTold sets it: the fetcher's status
  // 3 turns into 1 for the whole run, while its line is still taken over.
  int status = 0;    // 1 when the fetcher failed
};

void PrintTo(const ExchangeCase& c, std::ostream* os) {
  *os << c.name;
}

class ExchangeReadBack : public tolvera2, public ::testing::WithParamInterface<ExchangeCase> {};

// The exchange file is read back by the same line rules as the list: CR ends a line, LF does not,
// Ctrl-Z ends the file and 255 bytes are kept.
TEST_P(ExchangeReadBack, FirstLineGoesIntoNewList) {
  const ExchangeCase& c = GetParam();
  list(crlf({"SERVER=s", "g alt.one", "g alt.two"}));
  plan({c.call});
  auto r = run();
  ASSERT_TRUE(r.exited_with(c.status)) << r.describe();
  // An emptied exchange file does not drop the group's line. It leaves an empty one in its place,
  // so the number of lines in the list stays the same.
  EXPECT_EQ(get("groups.id"), crlf({"SERVER=s", c.line, "g alt.two"}));
  auto log = calls();
  // The second group is fetched in every case, also after a fetcher that exited with 3.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].failed.empty());
  // The hand-over writes the file anew for the next group.
  EXPECT_EQ(log[1].exchange, "g alt.two\r\n");
  EXPECT_FALSE(has("group.id"));
}

// In CtrlZFirst the file ends before its first byte, so the line is empty although text follows.
// In Over255Bytes, 300 bytes come back as 255.
INSTANTIATE_TEST_SUITE_P(
    tolvera2, ExchangeReadBack,
    ::testing::Values(
        ExchangeCase{"Unchanged", th::Call(), "g alt.one"},
        ExchangeCase{"Emptied", th::Call().ex(""), ""},
        ExchangeCase{"OnlyTheFirstOfTwoLines", th::Call().ex("new 1\r\nsecond\r\n"), "new 1"},
        ExchangeCase{"NoLineEnd", th::Call().ex("changed"), "changed"},
        ExchangeCase{"LfAloneStaysInTheLine", th::Call().ex("x\ny\r\n"), "x\ny"},
        ExchangeCase{"CrAloneEndsTheLine", th::Call().ex("a\rb\r\n"), "a"},
        ExchangeCase{"CtrlZFirst", th::Call().ex("\x1aline\r\n"), ""},
        ExchangeCase{"NulKept", th::Call().ex("a\0b\r\n"s), "a\0b"s},
        ExchangeCase{"Over255Bytes", th::Call().ex(std::string(300, 'r') + "\r\n"),
                     std::string(255, 'r')},
        ExchangeCase{"ExitStatusOnlyTold", th::Call().ex("kept\r\n").exit_status(3), "kept", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the order of the steps for one group: fetch, read the exchange file, then batch the
// articles. The missing file stops the run between the last two, so "a2" is still lying there
// afterwards.
TEST_F(tolvera2, ExchangeRemovedByFetcherIsError2AndListStays) {
  const std::string old = crlf({"SERVER=s", "g alt.one", "g alt.two"});
  list(old);
  plan({th::Call().put("a1", "FIRST"), th::Call().rmex().put("a2", "SECOND")});
  auto r = run();
  EXPECT_TRUE(r.exited_with(2)) << r.describe();
  // The display of two fetches comes before the report, so the test looks at the end of the output
  // only. is_only_report would refuse it.
  EXPECT_EQ(t2::report_number(r.out), 2) << r.describe();
  EXPECT_EQ(get("groups.id"), old);
  // The articles of the first group were appended; the second group's wait.
  EXPECT_EQ(get("news.dmp"), th::batch_entry("FIRST"));
  EXPECT_EQ(get("a2"), "SECOND");
  // The list is replaced once all groups are done. A run that stops earlier leaves the half-built
  // new list behind and the old list whole.
  EXPECT_TRUE(has("groups.tmp"));
}

// ---- a fetcher that cannot be started ---------------------------------------------

struct StartCase {
  const char* name;
  // Handed to the driver as it stands and looked up from the work directory, where the driver
  // runs.
  const char* program;
};

void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

class FetcherNotStarted : public tolvera2, public ::testing::WithParamInterface<StartCase> {};

TEST_P(FetcherNotStarted, RunGoesOnWithLinesUnchanged) {
  // Without an execute bit the start fails even for root. If the script did run, it would leave a
  // file "made", which the directory listing at the end would show.
  th::write_file(dir.a("plain"), "#!/bin/sh\ntouch made\n", 0644);
  // Has the execute bit but neither a "#!" line nor a known program format, so the system refuses
  // to execute it.
  th::write_file(dir.a("garbage"), "\x01\x02\x03\x04 no program", 0755);
  const std::string old = crlf({"SERVER=s", "g alt.one", "g alt.two"});
  list(old);
  put("old", "OLD");
  auto r = run({GetParam().program});
  // The run goes on as written; its status says that the fetches failed.
  ASSERT_TRUE(r.exited_with(1)) << r.describe();
  // The dot belongs to "old", which is batched after the first failed start. The second group
  // finds nothing left to batch, so its row is empty.
  EXPECT_EQ(r.out, "s alt.one\n\n.\ns alt.two\n\n\n");
  EXPECT_EQ(get("groups.id"), old);
  EXPECT_EQ(get("news.dmp"), th::batch_entry("OLD"));
  // Comparing the whole directory shows at once that "old" was deleted after batching, that no
  // script ran and that no exchange file or new list remains.
  EXPECT_EQ(t2::sorted(th::list_dir(dir.work())),
            (std::vector<std::string>{"groups.id", "news.dmp"}));
}

// The last row names a program that does exist in bin/, which is on PATH. It must fail all the
// same, because a name without a slash means a file in the work directory.
INSTANTIATE_TEST_SUITE_P(tolvera2, FetcherNotStarted,
                         ::testing::Values(StartCase{"NoSuchFile", "../bin/missing"},
                                           StartCase{"NotExecutable", "../aux/plain"},
                                           StartCase{"NoProgram", "../aux/garbage"},
                                           StartCase{"Directory", "../aux"},
                                           StartCase{"NoSearchAlongPath", "fetch"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the group list ---------------------------------------------------------------

struct MissingCase {
  const char* name;
  std::vector<std::string> args;
  // Expected twice: as the exit status and as the number in the printed report.
  int number;
};

void PrintTo(const MissingCase& c, std::ostream* os) {
  *os << c.name;
}

class MissingList : public tolvera2, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingList, EndsAtStartUpTouchingNothingElse) {
  ::mkdir(dir.w("sub").c_str(), 0755);
  // A new list left by an earlier run. It must be gone even though this run fails.
  put("groups.tmp", "left over\r\n");
  auto r = run(GetParam().args);
  EXPECT_TRUE(r.exited_with(GetParam().number)) << r.describe();
  // The list is opened before anything is displayed, so the report is the whole output.
  EXPECT_TRUE(t2::is_only_report(r.out, GetParam().number)) << r.describe();
  // The left-over new list goes first; nothing else is made.
  EXPECT_EQ(th::list_dir(dir.work()), std::vector<std::string>{"sub"});
  EXPECT_TRUE(th::list_dir(dir.w("sub")).empty());
  EXPECT_TRUE(calls().empty());
}

// The system gives the same error, ENOENT, for a missing file and for a missing directory on the
// way to it. The driver still has to tell them apart: 2 for the file, 3 for the directory.
INSTANTIATE_TEST_SUITE_P(
    tolvera2, MissingList,
    ::testing::Values(MissingCase{"Default", {kFetch}, 2},
                      MissingCase{"InExistingDirectory", {kFetch, "sub/x.lst"}, 2},
                      MissingCase{"DirectoryMissing", {kFetch, "nodir/x.lst"}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(tolvera2, ListWithDirectoryPartIsReplacedThere) {
  ASSERT_EQ(::mkdir(dir.w("sub").c_str(), 0755), 0);
  put("sub/my.lst", crlf({"SERVER=s", "g alt.one"}), 0640);
  plan({th::Call().ex("changed\r\n")});
  auto r = run({kFetch, "sub/my.lst"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(get("sub/my.lst"), crlf({"SERVER=s", "changed"}));
  // Under the common umask of 022 a newly made file would get 0644. Finding 0640 shows that the
  // old list's mode is carried over to the new one.
  EXPECT_EQ(th::mode_of(dir.w("sub/my.lst")), 0640u);
  // The list's own directory must not keep a temporary file from the replacement.
  EXPECT_EQ(th::list_dir(dir.w("sub")), std::vector<std::string>{"my.lst"});
  EXPECT_FALSE(has("groups.tmp"));
  EXPECT_FALSE(has("group.id"));
  EXPECT_FALSE(has("groups.id"));
}

// A plain rename onto groups.id would put a regular file where the link was and leave the real
// list out of date. The link must survive and its target must get the new content and keep its
// mode.
TEST_F(tolvera2, ListThatIsSymbolicLinkIsReplacedAtItsTarget) {
  th::write_file(dir.a("real.lst"), crlf({"g alt.one"}), 0600);
  ASSERT_EQ(::symlink("../aux/real.lst", dir.w("groups.id").c_str()), 0);
  plan({th::Call().ex("changed\r\n")});
  auto r = run();
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  char target[256] = {};
  // readlink does not end the string. The zeroed buffer and the size reduced by one make sure that
  // a NUL follows.
  ASSERT_GT(::readlink(dir.w("groups.id").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../aux/real.lst");
  EXPECT_EQ(th::read_file(dir.a("real.lst")), "changed\r\n");
  EXPECT_EQ(th::mode_of(dir.a("real.lst")), 0600u);
  EXPECT_EQ(th::list_dir(dir.aux()), std::vector<std::string>{"real.lst"});
  EXPECT_FALSE(has("groups.tmp"));
}

// With a tmpfs over the work directory, the new list and the list in aux/ lie on different file
// systems. A rename between the two fails with EXDEV, so the content has to get across in another
// way.
TEST_F(tolvera2, ListOnAnotherFileSystemIsReplacedWhole) {
  if (!th::running_as_root()) GTEST_SKIP() << "needs root to mount a tmpfs";
  ASSERT_TRUE(dir.mount_tmpfs_over_work(1024)) << "mount: " << std::strerror(errno);
  th::write_file(dir.a("lists.id"), crlf({"g alt.one", "g alt.two"}), 0640);
  plan({th::Call().ex("one 1\r\n"), th::Call().ex("two 2\r\n")});
  auto r = run({kFetch, "../aux/lists.id"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(th::read_file(dir.a("lists.id")), crlf({"one 1", "two 2"}));
  EXPECT_EQ(th::mode_of(dir.a("lists.id")), 0640u);
  // Nothing but the list may remain in aux/, so whatever was written beside it on the way must be
  // gone.
  EXPECT_EQ(th::list_dir(dir.aux()), std::vector<std::string>{"lists.id"});
  EXPECT_FALSE(has("groups.tmp"));
  EXPECT_FALSE(has("group.id"));
}

// ---- the batch file -----------------------------------------------------------------

const std::string kA = th::batch_entry("article A\n");

struct BatchStartCase {
  const char* name;
  std::optional<std::string> before;  // empty optional: no news.dmp
  std::string kept;                   // what stays of it ahead of the new entry
};

void PrintTo(const BatchStartCase& c, std::ostream* os) {
  *os << c.name;
}

class BatchAtStart : public tolvera2, public ::testing::WithParamInterface<BatchStartCase> {};

// A torn entry at the end must be cut off before appending. If "#! rnews 100\nshort" stayed, a
// reader would count the next entry's bytes towards the missing 95 of that body.
TEST_P(BatchAtStart, AppendedAfterWhatStaysOfIt) {
  const BatchStartCase& c = GetParam();
  if (c.before) put("news.dmp", *c.before);
  list(crlf({"g alt.one"}));
  plan({th::Call().put("art", "NEW")});
  auto r = run();
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(get("news.dmp"), c.kept + th::batch_entry("NEW"));
}

// What can be the start of an entry, or is nothing but NULs, is cut; what cannot is foreign and
// stays. A batch that starts with foreign bytes is left alone altogether, even with a torn "#! rn"
// at its end. The size sets a limit as well: a header of 11 digits with its body cut short is
// torn, one of 21 digits is foreign.
INSTANTIATE_TEST_SUITE_P(
    tolvera2, BatchAtStart,
    ::testing::Values(
        BatchStartCase{"Missing", std::nullopt, ""}, BatchStartCase{"Empty", "", ""},
        BatchStartCase{"CleanChain", kA + kA, kA + kA},
        BatchStartCase{"TornTag", kA + "#! rne", kA},
        BatchStartCase{"TornSize", kA + "#! rnews 12", kA},
        BatchStartCase{"TornBody", kA + "#! rnews 100\nshort", kA},
        BatchStartCase{"NulTail", kA + std::string(5, '\0'), kA},
        BatchStartCase{"TornFirstEntry", "#! rnews 50\nabc", ""},
        BatchStartCase{"ForeignStartLeftAlone", "garbage" + kA + "#! rn", "garbage" + kA + "#! rn"},
        BatchStartCase{"CtrlZAtEndStays", kA + "\x1a", kA + "\x1a"},
        BatchStartCase{"ForeignTailStays", kA + "xyz\0"s, kA + "xyz\0"s},
        BatchStartCase{"ElevenDigitHeaderCutShort", "#! rnews 12345678901\nabc", ""},
        BatchStartCase{"TwentyOneDigitsAreForeign", "#! rnews 123456789012345678901\nabc",
                       "#! rnews 123456789012345678901\nabc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(tolvera2, BatchThatIsSymbolicLinkIsAppendedAtItsTarget) {
  th::write_file(dir.a("real.dmp"), kA);
  ASSERT_EQ(::symlink("../aux/real.dmp", dir.w("news.dmp").c_str()), 0);
  list(crlf({"g alt.one"}));
  plan({th::Call().put("art", "NEW")});
  auto r = run();
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(th::read_file(dir.a("real.dmp")), kA + th::batch_entry("NEW"));
  struct stat st;
  // lstat looks at the link itself. stat would follow it and describe real.dmp, and the check for
  // a link would fail even when the link is still there.
  ASSERT_EQ(::lstat(dir.w("news.dmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Opening the link with leave to create would make gone.dmp at a place outside the work directory.
// The run must end instead, before the first fetch and with the list untouched.
TEST_F(tolvera2, DanglingBatchLinkIsError2AndNotReplaced) {
  ASSERT_EQ(::symlink("../aux/gone.dmp", dir.w("news.dmp").c_str()), 0);
  const std::string old = crlf({"g alt.one"});
  list(old);
  auto r = run();
  EXPECT_TRUE(r.exited_with(2)) << r.describe();
  EXPECT_TRUE(t2::is_only_report(r.out, 2)) << r.describe();
  EXPECT_FALSE(th::exists(dir.a("gone.dmp")));
  EXPECT_EQ(get("groups.id"), old);
  EXPECT_TRUE(calls().empty());
}

// Regular files without a dot in their names are articles. Directories, symbolic links, names with
// an extension and names that start with a dot must stay as they are.
TEST_F(tolvera2, ArticlesBatchedDeletedAndOthersLeftAlone) {
  ASSERT_EQ(::mkdir(dir.w("subdir").c_str(), 0755), 0);
  th::write_file(dir.a("target"), "LINKED");
  ASSERT_EQ(::symlink("../aux/target", dir.w("lnk").c_str()), 0);
  list(crlf({"SERVER=s", "g alt.one", "g alt.two"}));
  // The sizes lie at 8192, just past it and at twice that, where copying in blocks of that size
  // would lose or repeat bytes. Five of these files count as articles, the empty one included,
  // hence five dots in the first row.
  plan({th::Call()
            .gen("a", 1)
            .gen("b8192", 8192)
            .gen("c8193", 8193)
            .gen("d16384", 16384)
            .put("empty", "")
            .put("x.txt", "with extension")
            .put(".hidden", "dot file"),
        th::Call().put("later", "LATER")});
  auto r = run();
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // The empty file is shown and deleted like the others, but gets no entry.
  EXPECT_EQ(r.out, "s alt.one\n\n.....\ns alt.two\n\n.\n");
  const std::string batch = get("news.dmp").value_or("");
  auto parsed = th::parse_batch(batch);
  EXPECT_TRUE(parsed.clean);
  EXPECT_EQ(batch.find("#! rnews 0\n"), std::string::npos);
  // The order in which a directory gives its names is not fixed, so the four bodies of the first
  // group are compared sorted. The empty file is missing here because it gets no entry.
  std::vector<std::string> want{fake::pattern_bytes("a", 1), fake::pattern_bytes("b8192", 8192),
                                fake::pattern_bytes("c8193", 8193),
                                fake::pattern_bytes("d16384", 16384)};
  // Stops the test before the fixed indexes below could reach past the end: four entries from the
  // first group and one from the second.
  ASSERT_EQ(parsed.entries.size(), 5u);
  std::vector<std::string> first;
  for (int i = 0; i < 4; ++i) first.push_back(parsed.entries[i].body);
  EXPECT_EQ(t2::sorted(first), t2::sorted(want));
  // The second group's article comes last whatever the directory order, since each group is
  // batched before the next one is fetched.
  EXPECT_EQ(parsed.entries[4].body, "LATER");
  EXPECT_TRUE(article_names().empty());
  EXPECT_EQ(get("x.txt"), "with extension");
  EXPECT_EQ(get(".hidden"), "dot file");
  EXPECT_TRUE(has("subdir"));
  EXPECT_TRUE(has("lnk"));
  EXPECT_EQ(th::read_file(dir.a("target")), "LINKED");
}

class ProgramInWorkDir : public tolvera2, public ::testing::WithParamInterface<const char*> {};

// The fetcher has a name without a dot and lies in the work directory, so by its name alone it
// would be batched and deleted like an article.
TEST_P(ProgramInWorkDir, IsNotBatched) {
  th::copy_program(th::fakefetch_path(), dir.w("fetch"));
  // A second hard link to the same file. It must be spared too, so comparing names is not enough:
  // the driver has to recognise the file itself.
  ASSERT_EQ(::link(dir.w("fetch").c_str(), dir.w("alias").c_str()), 0);
  const auto program = th::read_file(dir.w("fetch"));
  list(crlf({"g alt.one"}));
  put("art", "ART");
  std::string path = GetParam();
  // The absolute path depends on the test's directory and is not known when the parameter table is
  // built, so a marker stands in the table and is replaced here.
  if (path == "ABS") path = dir.w("fetch");
  auto r = run({path});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  ASSERT_EQ(calls().size(), 1u);  // it did run
  EXPECT_EQ(get("news.dmp"), th::batch_entry("ART"));
  EXPECT_EQ(get("fetch"), program);
  EXPECT_TRUE(has("alias"));
}

INSTANTIATE_TEST_SUITE_P(
    tolvera2, ProgramInWorkDir, ::testing::Values("./fetch", "fetch", "ABS"), [](const auto& info) {
      // "./fetch" holds characters that a test name may not have, so the name is chosen by
      // position. A new value in the table needs a new branch here.
      return std::string(info.index == 0 ? "DotSlash" : info.index == 1 ? "Plain" : "Absolute");
    });

TEST_F(tolvera2, ReadOnlyArticleIsError5WhenNotRoot) {
  // The driver must run as a user whom the file system refuses.
  const std::string old = crlf({"g alt.one"});
  // List, batch and article are all put in place before the work directory changes hands below, so
  // that the driver's user gets them too.
  list(old);
  put("news.dmp", kA);
  put("ro", "READ ONLY", 0444);
  // No fetcher is needed, since the article is already there. The failed start does not end the
  // run, which goes on to the batching.
  th::RunSpec s = spec({"../bin/none"});
  // Root is not bound by file modes and would get past 0444, so the driver runs as another user,
  // from a copy in the test's own bin directory.
  if (th::running_as_root()) {
    th::copy_program(TOLVERA2_PATH, dir.bin() + "/tolvera2");
    s.program = dir.bin() + "/tolvera2";
    dir.hand_work_to(th::kNobody, 65534);
    s.uid = th::kNobody;
  }
  auto r = th::run(s);
  // If the driver could not even be started as that user, the run says nothing about the article,
  // so the test is skipped instead of failed.
  if (r.exec_failed) GTEST_SKIP() << "cannot run as an unprivileged user: " << r.err;
  EXPECT_TRUE(r.exited_with(5)) << r.describe();
  EXPECT_EQ(t2::report_number(r.out), 5) << r.describe();
  // No part of an entry for the refused article may stay in the batch, and the article itself must
  // not be lost.
  EXPECT_EQ(get("news.dmp"), kA);
  EXPECT_EQ(get("ro"), "READ ONLY");
  EXPECT_EQ(get("groups.id"), old);
}

// The earlier batch takes about 5000 bytes, the article 40000 and its copy in the batch another
// 40000. The small mount cannot hold all of that, so writing fails with the entry half done.
TEST_F(tolvera2, DiskFillingUpMidArticleIsError101) {
  if (!th::running_as_root()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  ASSERT_TRUE(dir.mount_tmpfs_over_work(64)) << "mount: " << std::strerror(errno);
  const std::string old = crlf({"g alt.one"});
  list(old);
  const std::string prior = th::batch_entry(fake::pattern_bytes("prior", 5000));
  put("news.dmp", prior);
  const std::string body = fake::pattern_bytes("big", 40000);
  put("big", body);
  auto r = run({"../bin/none"});
  EXPECT_TRUE(r.exited_with(101)) << r.describe();
  EXPECT_EQ(t2::report_number(r.out), 101) << r.describe();
  // The batch is cut back to its length before the failed entry. Together with the article still
  // in place, this lets a later run batch it without a torn or double entry.
  EXPECT_EQ(get("news.dmp"), prior);
  EXPECT_EQ(get("big"), body);
  EXPECT_EQ(get("groups.id"), old);
}

}  // namespace

namespace {

// ---- break signals ----------------------------------------------------------------

struct SignalCase {
  const char* name;
  // Without "SIG", since the text goes into "kill -" and into the shell's trap command.
  const char* signal;
  bool ignored_at_start;  // as under nohup: stays ignored
};
void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << c.name;
}

class BreakSignals : public tolvera2, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(BreakSignals, WhileFetcherRunsEndWithCaretCAnd255) {
  const SignalCase& c = GetParam();
  // The fetcher signals the driver that waits for it, then leaves an article.
  th::write_file(dir.bin() + "/signaller",
                 std::string("#!/bin/sh\nkill -") + c.signal + " $PPID\nprintf A > art\n", 0755);
  const std::string old = crlf({"SERVER=s", "g alt.one", "g alt.two"});
  list(old);
  th::RunSpec s = spec({"../bin/signaller"});
  if (c.ignored_at_start) {
    // An ignored signal stays ignored across exec, so the shell sets the trap and then turns into
    // the driver. After the -c script the next word becomes $0, the driver's path, and the rest
    // become "$@".
    s.args = {"-c", std::string("trap '' ") + c.signal + "; exec \"$0\" \"$@\"", TOLVERA2_PATH,
              "../bin/signaller"};
    s.program = "/bin/sh";
  }
  auto r = th::run(s);
  if (c.ignored_at_start) {
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    // Both groups are fetched in spite of the signals, and each fetch leaves one article "A".
    EXPECT_EQ(get("news.dmp"), th::batch_entry("A") + th::batch_entry("A"));
    return;
  }
  ASSERT_TRUE(r.exited_with(255)) << r.describe();
  // It takes effect at the line end after the fetcher, before any batching.
  EXPECT_EQ(r.out, "s alt.one\n\n^C\n");
  EXPECT_EQ(get("groups.id"), old);
  EXPECT_TRUE(has("groups.tmp"));
  // The article was left before the break took effect, so it is neither batched nor deleted. A
  // later run would pick it up like any file lying there at the start.
  EXPECT_EQ(get("art"), "A");
  // The batch file was already made at the start but has no entry yet.
  EXPECT_EQ(get("news.dmp"), "");
}

INSTANTIATE_TEST_SUITE_P(tolvera2, BreakSignals,
                         ::testing::Values(SignalCase{"INT", "INT", false},
                                           SignalCase{"TERM", "TERM", false},
                                           SignalCase{"HUP", "HUP", false},
                                           SignalCase{"QUIT", "QUIT", false},
                                           SignalCase{"TERMIgnoredAtStart", "TERM", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- planted links ------------------------------------------------------------------

class PlantedLink : public tolvera2, public ::testing::WithParamInterface<const char*> {};

// The names of the exchange file and of the new list are fixed, so a link may already stand under
// either of them. Writing through it would overwrite a file outside the work directory.
TEST_P(PlantedLink, IsNeverWrittenThrough) {
  th::write_file(dir.a("victim"), "VICTIM");
  ASSERT_EQ(::symlink("../aux/victim", dir.w(GetParam()).c_str()), 0);
  const std::string old = crlf({"g alt.one"});
  list(old);
  plan({th::Call().ex("changed\r\n")});
  auto r = run();
  EXPECT_EQ(th::read_file(dir.a("victim")), "VICTIM");
  // Removing the link or refusing it (a name error) are both safe.
  if (r.exited_with(0)) {
    // When the link was removed, the run must have done its normal work with a file of its own
    // under that name.
    EXPECT_EQ(get("groups.id"), "changed\r\n");
  } else {
    EXPECT_TRUE(r.exited_with(3)) << r.describe();
    EXPECT_EQ(t2::report_number(r.out), 3) << r.describe();
    // When the link was refused, the list must be as it was before the run.
    EXPECT_EQ(get("groups.id"), old);
  }
}

INSTANTIATE_TEST_SUITE_P(tolvera2, PlantedLink, ::testing::Values("group.id", "groups.tmp"),
                         [](const auto& info) {
                           // The file names contain a dot, which a test name may not have, so the
                           // label comes from the position in the table.
                           return std::string(info.index == 0 ? "Exchange" : "NewList");
                         });

// ---- names cut to 79 bytes ----------------------------------------------------------

TEST_F(tolvera2, ProgramPathAndListNameAreTakenWhole) {
  // Far past the 79 bytes a name once had.
  std::string program = "../bin//";
  // Each "./" leaves the meaning of the path unchanged but adds two bytes: 8 + 200 + 5 gives 213
  // bytes that still lead to bin/fetch.
  for (int i = 0; i < 100; ++i) program += "./";
  program += "fetch";
  // 204 bytes, which is long but within the 255 that common file systems allow for one name.
  const std::string name = std::string(200, 'l') + ".lst";
  put(name, crlf({"g alt.one"}));
  plan({th::Call().ex("changed\r\n")});
  auto r = run({program, name});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  // The path must arrive byte for byte, neither shortened nor tidied up.
  EXPECT_EQ(log[0].argv0, program);
  EXPECT_EQ(get(name), "changed\r\n");
}

}  // namespace
