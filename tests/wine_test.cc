// Black-box tests of the Windows programs, run under Wine from the POSIX side:
// each case drives tolvera.exe or tolvera2.exe in a private directory with the
// Windows fake fetcher, and looks at the files and the output they leave.
// The console cases run the programs in a tmux session, where Wine gives them
// a console; every wait there has a deadline as well.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/pattern.h"
#include "tests/tolvera_messages.h"

namespace {

const std::string kBuild = TOLVERA_WIN_BUILD;
const std::string kWineRun = TOLVERA_WINE_RUN;
const std::string kTolvera = kBuild + "/tolvera/tolvera.exe";
const std::string kTolvera2 = kBuild + "/tolvera2/tolvera2.exe";
const std::string kTolvera2Faulty = kBuild + "/tolvera2/tolvera2_faulty.exe";
const std::string kFetcher = kBuild + "/tests/win/fakefetch.exe";
const std::string kEnvRun = kBuild + "/tests/win/envrun.exe";

const std::string kMiddle = " in Modul TOLVERA  an Adresse ";

std::string hex(const std::string& s) {
  return fake::to_hex(s);
}

// A path of this side as the Windows programs name it (drive Z: is "/").
std::string win(const std::string& path) {
  return "Z:" + path;
}

// tolvera's report, lines ended by CR LF, as all of `out` after `before`.
bool is_report(const std::string& out, const std::string& message, const std::string& before = "") {
  const std::string head = before + "\r\n" + message + kMiddle;
  return out.size() == head.size() + 9 + 2 && out.compare(0, head.size(), head) == 0 &&
         th::is_location(out, head.size()) && out.compare(out.size() - 2, 2, "\r\n") == 0;
}

// tolvera2's report: "Runtime error NNN at XXXX:XXXX." CR LF, ending `out`.
bool ends_with_runtime_error(const std::string& out, int number) {
  char head[32];
  std::snprintf(head, sizeof head, "Runtime error %03d at ", number);
  const std::string h = head;
  const std::size_t len = h.size() + 9 + 3;
  return out.size() >= len && out.compare(out.size() - len, h.size(), h) == 0 &&
         th::is_location(out, out.size() - len + h.size()) &&
         out.compare(out.size() - 3, 3, ".\r\n") == 0;
}

// The raw command lines the fake fetcher recorded, one per call.
std::vector<std::string> command_lines(const th::Work& t) {
  std::vector<std::string> lines;
  for (const auto& c : t.calls())
    if (c.command_line) lines.push_back(*c.command_line);
  return lines;
}

th::Call call() {
  return th::Call{};
}
// Sets a file's attributes from inside the run, as a Windows program would.
th::Call& attr(th::Call& c, const std::string& name, const std::string& flags) {
  c.line += (c.line.empty() ? "" : " ") + std::string("attr=") + hex(name) + ":" + flags;
  return c;
}

std::vector<std::pair<std::string, std::string>> wine_env() {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* k : {"WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "TOLVERA_FAULT"})
    if (const char* v = std::getenv(k)) env.emplace_back(k, v);
  return env;
}

// Both Windows drivers in one work directory, the Windows fake fetcher
// where each finds it: tolvera on WINEPATH, tolvera2 named the one in aux/,
// outside the news directory.
const th::Program kWindows{
    .path = kTolvera,
    .fetcher = {.binary = kFetcher,
                .install = th::Install::kCopy,
                .places = {"bin/artpull.exe", "aux/fetch.exe"}},
    .stdin_bytes = std::string(4096, 'k'),  // for tolvera's Esc checks, none Esc
    .timeout_ms = 60000,
    .wine_run = kWineRun,
    .env = wine_env(),
};

std::string fetch2(const th::Work& t) {
  return t.dir.a("fetch.exe");
}

// tolvera with environment changes made on the Windows side ("NAME=VALUE"
// or "-NAME"), since Wine sets COMSPEC from its registry.
th::RunResult tolvera_env(const th::Work& t, std::vector<std::string> changes,
                          std::vector<std::string> args = {}) {
  changes.push_back("--");
  changes.push_back(win(kTolvera));
  changes.insert(changes.end(), args.begin(), args.end());
  return th::run(t.spec_of(kEnvRun, changes));
}

th::RunResult tolvera2(const th::Work& t, std::vector<std::string> args = {},
                       const std::string& program = kTolvera2) {
  if (args.empty()) args.push_back(win(fetch2(t)));
  return th::run(t.spec_of(program, std::move(args)));
}

class Wine : public ::testing::Test, public th::Work {
 protected:
  Wine() : th::Work(kWindows) {}
};

// ---- batch format and directory entries -------------------------------------------

// A directory as both drivers meet it: a batch ending in Ctrl-Z, a left-over
// article, a file with an extension and a subdirectory; the fetcher adds
// articles of the sizes around the copy block, an empty one, a hidden one and
// a system one.
void prepare_entries(const th::Work& t, const std::string& list) {
  t.put("groups.id", list);
  t.put("news.dmp", std::string("old\x1a"));
  t.put("stale", "abc");
  t.put("x.txt", "not an article");
  ASSERT_EQ(::mkdir(t.dir.w("sub").c_str(), 0755), 0);
  th::Call c = call();
  c.gen("empty", 0).gen("one", 1).gen("block", 8192).gen("blockplus", 8193);
  c.gen("hid", 10).gen("sys", 10);
  attr(c, "hid", "H");
  attr(c, "sys", "S");
  t.plan({c});
}

void expect_entries(const th::Work& t) {
  auto batch = t.get("news.dmp");
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->substr(0, 4), std::string("old\x1a"));
  th::ParsedBatch b = th::parse_batch(batch->substr(4));
  EXPECT_TRUE(b.clean);
  std::map<std::uint64_t, std::string> by_size;
  for (const auto& e : b.entries) by_size[e.size] = e.body;
  // The empty article gets no entry; the others come in whatever order.
  ASSERT_EQ(b.entries.size(), 4u);
  EXPECT_EQ(by_size[3], "abc");
  EXPECT_EQ(by_size[1], fake::pattern_bytes("one", 1));
  EXPECT_EQ(by_size[8192], fake::pattern_bytes("block", 8192));
  EXPECT_EQ(by_size[8193], fake::pattern_bytes("blockplus", 8193));
  for (const char* gone : {"empty", "one", "block", "blockplus", "stale", "groups.tmp", "group.id"})
    EXPECT_FALSE(t.has(gone)) << gone;
  for (const char* kept : {"hid", "sys", "x.txt", "sub"}) EXPECT_TRUE(t.has(kept)) << kept;
}

TEST_F(Wine, TolveraBatchesArticlesAndPassesHiddenSystemAndOtherEntries) {
  prepare_entries(*this, "NEWS\r\ngrp.one 5\r\n");
  auto r = run();
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, " 0     1     2     3     4    ");  // five files taken, the empty one too
  expect_entries(*this);
  EXPECT_EQ(get("groups.id"), "NEWS\r\ngrp.one 5\r\n");
}

TEST_F(Wine, Tolvera2BatchesArticlesAndPassesHiddenSystemAndOtherEntries) {
  prepare_entries(*this, "SERVER=NEWS\r\ngrp.one 5\r\n");
  auto r = tolvera2(*this);
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "NEWS 5\r\n\r\n.....\r\n");
  expect_entries(*this);
  EXPECT_EQ(get("groups.id"), "SERVER=NEWS\r\ngrp.one 5\r\n");
}

// tolvera opens a read-only article read-only, appends it whole and then
// fails to delete it: the entry is cut back out of the batch, and the
// article stays for the next run. tolvera2 is refused the open and writes
// nothing of it.
TEST_F(Wine, ReadOnlyArticle) {
  const std::string list = "NEWS\r\ng 1\r\n";
  put("groups.id", list);
  th::Call c = call();
  c.gen("ro", 100);
  attr(c, "ro", "R");
  plan({c});
  auto r = run();
  ASSERT_TRUE(r.exited_with(tv::number_of("Pfad-/Datei-Zugriffsfehler"))) << r.describe();
  EXPECT_TRUE(is_report(r.out, "Pfad-/Datei-Zugriffsfehler")) << r.out;
  EXPECT_EQ(get("news.dmp"), "");
  EXPECT_EQ(get("ro"), fake::pattern_bytes("ro", 100));
  EXPECT_EQ(get("groups.id"), list);
}

TEST_F(Wine, Tolvera2RefusesReadOnlyArticle) {
  const std::string list = "SERVER=NEWS\r\ng 1\r\n";
  put("groups.id", list);
  th::Call c = call();
  c.gen("ro", 100);
  attr(c, "ro", "R");
  plan({c});
  auto r = tolvera2(*this);
  ASSERT_TRUE(r.exited_with(5)) << r.describe();
  EXPECT_TRUE(ends_with_runtime_error(r.out, 5)) << r.out;
  EXPECT_EQ(get("news.dmp"), "");
  EXPECT_TRUE(has("ro"));
  EXPECT_EQ(get("groups.id"), list);
}

// ---- line rules ------------------------------------------------------------------

struct LineCase {
  const char* what;
  std::string list;
  std::vector<th::Call> plan;
  std::vector<std::string> handed;  // the exchange file as each fetcher call found it
  std::string new_list;
};

void run_line_cases(bool second, const std::vector<LineCase>& cases) {
  for (const auto& lc : cases) {
    SCOPED_TRACE(lc.what);
    th::Work t(kWindows);  // a fresh directory per case
    t.put("groups.id", lc.list);
    t.plan(lc.plan);
    auto r = second ? tolvera2(t) : t.run();
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    auto recs = t.calls();
    ASSERT_EQ(recs.size(), lc.handed.size());
    for (std::size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].exchange, lc.handed[i]) << i;
    EXPECT_EQ(t.get("groups.id"), lc.new_list);
  }
}

TEST(WineLineRules, Tolvera) {
  std::vector<LineCase> cases = {
      {"an LF alone is a byte of the line",
       "S\r\nab\ncd\r\n",
       {},
       {"ab\ncd\r\n"},
       "S\r\nab\ncd\r\n"},
      {"a CR alone ends a line, the last needs no end",
       "S\rg1\rg2",
       {},
       {"g1\r\n", "g2\r\n"},
       "S\r\ng1\r\ng2\r\n"},
      {"a Ctrl-Z ends the list",
       std::string("S\r\ng1\r\n\x1ag2\r\n"),
       {},
       {"g1\r\n"},
       "S\r\ng1\r\n"},
      {"NUL is dropped", std::string("S\r\ng\0x\r\n", 8), {}, {"gx\r\n"}, "S\r\ngx\r\n"},
      {"an empty line ends the fetching",
       "S\r\ng1\r\n\r\ng2\r\n",
       {},
       {"g1\r\n"},
       "S\r\ng1\r\n\r\ng2\r\n"},
      {"only the first line read back counts",
       "S\r\ng1\r\n",
       {call().ex("new\r\nmore\r\n")},
       {"g1\r\n"},
       "S\r\nnew\r\n"},
      {"a line read back without end",
       "S\r\ng1\r\n",
       {call().ex("new")},
       {"g1\r\n"},
       "S\r\nnew\r\n"},
      {"an LF alone read back stays in the line",
       "S\r\ng1\r\n",
       {call().ex("a\nb\r\n")},
       {"g1\r\n"},
       "S\r\na\nb\r\n"},
  };
  run_line_cases(false, cases);
}

TEST(WineLineRules, Tolvera2) {
  const std::string longline = "g " + std::string(298, 'x');
  std::vector<LineCase> cases = {
      {"NUL is kept",
       std::string("g\0x\r\n", 5),
       {},
       {std::string("g\0x\r\n", 5)},
       std::string("g\0x\r\n", 5)},
      {"a long line is cut to 255 bytes",
       longline + "\r\n",
       {},
       {longline.substr(0, 255) + "\r\n"},
       longline.substr(0, 255) + "\r\n"},
      {"LF-only line ends make one line",
       "g1\ng2\ng3\n",
       {},
       {"g1\ng2\ng3\n\r\n"},
       "g1\ng2\ng3\n\r\n"},
      {"a Ctrl-Z ends the list", std::string("g1\r\n\x1ag2\r\n"), {}, {"g1\r\n"}, "g1\r\n"},
      {"an empty exchange file gives an empty line",
       "g1\r\ng2\r\n",
       {call().ex("")},
       {"g1\r\n", "g2\r\n"},
       "\r\ng2\r\n"},
  };
  run_line_cases(true, cases);
}

// ---- server lines and command lines ------------------------------------------------

TEST_F(Wine, Tolvera2ServerLinesAndCommandLines) {
  const std::string longval = std::string(40, 'v');
  put("groups.id", "g0\r\nxx server=News.Example\r\ng1 a\r\nSERVER=" + longval +
                       "\r\nSERVER=second\r\ng2\r\nSERVER=last\r\n");
  auto r = tolvera2(*this);
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  const std::string p = "\"" + win(fetch2(*this)) + "\" ";
  // The tail goes over as it is, after the quoted program path and a blank;
  // a server's whole value with it.
  EXPECT_EQ(command_lines(*this),
            (std::vector<std::string>{p + " 0", p + "News.Example a", p + longval + " ERVER=second",
                                      p + longval + " 2", p + "last "}));
  auto recs = calls();
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0].args, (std::vector<std::string>{"0"}));
  EXPECT_EQ(recs[1].args, (std::vector<std::string>{"News.Example", "a"}));
  EXPECT_EQ(recs[4].args, (std::vector<std::string>{"last"}));
  EXPECT_EQ(recs[4].exchange, "\r\n");
  EXPECT_EQ(get("groups.id"), "g0\r\nxx server=News.Example\r\ng1 a\r\nSERVER=" + longval +
                                  "\r\nSERVER=second\r\ng2\r\nSERVER=last\r\n\r\n");
}

// Arguments beyond the ANSI code page reach the fetcher whole, in UTF-8:
// the drivers take the wide command line.
TEST_F(Wine, NonAsciiServerListAndGroupArriveWhole) {
  put("groups.id", "gr\xc3\xbcppe.\xce\xb1\r\n");
  // Wine reads a program's Unix arguments in the Unix locale: a UTF-8 one,
  // as a user's would be (the plain C locale drops every eighth bit).
  th::RunSpec s = spec({"s\xc3\xa9rv\xc3\xa9r"});
  s.env.push_back({"LC_ALL", "C.UTF-8"});
  auto r = th::run(s);
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  auto recs = calls();
  ASSERT_EQ(recs.size(), 1u);
  // Only a to z are upper-cased; the rest of the server name passes as it is.
  EXPECT_EQ(recs[0].args,
            (std::vector<std::string>{"S\xc3\xa9RV\xc3\xa9R", "r\xc3\xbcppe.\xce\xb1"}));

  th::Work t(kWindows);
  t.put("l\xc3\xa9.lst", "SERVER=caf\xc3\xa9\r\nx gr\xc3\xbcppe\r\n");
  r = tolvera2(t, {win(fetch2(t)), "l\xc3\xa9.lst"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  recs = t.calls();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].args, (std::vector<std::string>{"caf\xc3\xa9", "gr\xc3\xbcppe"}));
}

TEST_F(Wine, TolveraServerNameFromTailOrFirstLine) {
  put("groups.id", "news.example.com\r\ncomp.lang.c 12\r\n");
  auto r = run({"  my", "news  "});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  auto recs = calls();
  ASSERT_EQ(recs.size(), 2u);  // with a tail, the first line is a group line too
  EXPECT_EQ(recs[0].args, (std::vector<std::string>{"MY", "NEWS", "ews.example.com"}));
  EXPECT_EQ(recs[1].args, (std::vector<std::string>{"MY", "NEWS", "12"}));

  th::Work t(kWindows);
  t.put("groups.id", "news.example.com\r\ncomp.lang.c 12\r\n");
  r = t.run();
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  recs = t.calls();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].args, (std::vector<std::string>{"news.example.com", "12"}));
  EXPECT_EQ(t.get("groups.id"), "news.example.com\r\ncomp.lang.c 12\r\n");
}

// The interpreter is started as "<COMSPEC>" /C artpull.exe "word"...; words
// that the real cmd would otherwise act on reach the fetcher as they are.
TEST_F(Wine, TolveraCommandInterpreterAndQuoting) {
  put("groups.id", "g dir\\\r\n");
  const std::string interp = dir.bin() + "/interp.exe";
  th::copy_program(kFetcher, interp);
  auto r = tolvera_env(*this, {"COMSPEC=" + win(interp)}, {"a&b"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // Backslashes before a closing quote are doubled for the argument parser.
  EXPECT_EQ(
      command_lines(*this),
      (std::vector<std::string>{"\"" + win(interp) + "\" /C artpull.exe \"A&B\" \"dir\\\\\""}));

  th::Work t(kWindows);
  t.put("groups.id", "g x|y<z>^w(&)\r\n");
  r = t.run({"news&co", "dir\\"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  auto recs = t.calls();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].args, (std::vector<std::string>{"NEWS&CO", "DIR\\", "x|y<z>^w(&)"}));
}

TEST_F(Wine, TolveraRefusesWhatTheInterpreterCannotTake) {
  // What follows "/C", artpull.exe "NEWS" "x...", one character past the
  // 8,191 that the interpreter takes.
  const std::string over =
      "g " + std::string(8191 - std::string("artpull.exe \"NEWS\" \"\"").size() + 1, 'x');
  struct Case {
    const char* what;
    std::string list;
    std::vector<std::string> env;
  } cases[] = {
      {"a double quote", "NEWS\r\ng a\"b\r\n", {}},
      {"a percent sign", "NEWS\r\ng %PATH%\r\n", {}},
      {"a command of 8,192 characters", "NEWS\r\n" + over + "\r\n", {}},
      {"no COMSPEC: there is no \\COMMAND.COM", "NEWS\r\ng 1\r\n", {"-COMSPEC"}},
      {"a COMSPEC that names no program", "NEWS\r\ng 1\r\n", {"COMSPEC=Z:\\nonexistent.exe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    th::Work t(kWindows);
    t.put("groups.id", c.list);
    auto r = c.env.empty() ? t.run() : tolvera_env(t, c.env);
    ASSERT_TRUE(r.exited_with(tv::number_of("Unzulässiger Funktionsaufruf"))) << r.describe();
    EXPECT_TRUE(is_report(r.out, "Unzulässiger Funktionsaufruf")) << r.out;
    EXPECT_TRUE(t.calls().empty());
    EXPECT_EQ(t.get("groups.id"), c.list);
  }
  // 8,191 exactly still go, and reach the fetcher whole.
  th::Work t(kWindows);
  t.put("groups.id", "NEWS\r\n" + over.substr(0, over.size() - 1) + "\r\n");
  auto r = t.run();
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  ASSERT_EQ(t.calls().size(), 1u);
  EXPECT_EQ(t.calls()[0].args, (std::vector<std::string>{"NEWS", over.substr(2, over.size() - 3)}));
}

// ---- unattended runs -----------------------------------------------------------------

// A run that is still fetching holds the directory: a second one, of the
// other driver, ends at once with the conflict, and the lock goes with the
// first run.
TEST_F(Wine, OverlappingRunsAreKeptApart) {
  put("groups.id", "S\r\ng1 a\r\n");
  th::Call c = call();
  c.ex("g1 a 1\r\n").put("ready.mk", "").await("go.mk", 30000).gen("art", 100);
  plan({c});
  th::RunResult first;
  std::thread running([&] { first = run(); });
  for (int i = 0; i < 3000 && !has("ready.mk"); ++i) ::usleep(10000);
  th::RunResult second;
  if (has("ready.mk")) second = tolvera2(*this);
  put("go.mk", "");
  running.join();
  ASSERT_TRUE(second.exited_with(5)) << second.describe();
  EXPECT_TRUE(ends_with_runtime_error(second.out, 5)) << second.out;
  ASSERT_TRUE(first.exited_with(0)) << first.describe();
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(get("groups.id"), "S\r\ng1 a 1\r\n");
  EXPECT_EQ(get("news.dmp"), th::batch_entry(fake::pattern_bytes("art", 100)));
  EXPECT_FALSE(has("tolvera.lck"));
}

// Output redirected into the news directory, to a name without extension:
// the driver's own log, never an article.
TEST_F(Wine, RedirectedOutputInTheWorkDirectoryIsKept) {
  for (const char* program : {"tolvera", "tolvera2"}) {
    SCOPED_TRACE(program);
    th::Work t(kWindows);
    const bool fixed = std::string(program) == "tolvera";
    t.put("groups.id", fixed ? "S\r\ng1 a\r\n" : "SERVER=S\r\ng1 a\r\n");
    t.plan({call().out("fetched\n").gen("art", 10)});
    th::RunSpec d =
        t.spec_of(fixed ? kTolvera : kTolvera2,
                  fixed ? std::vector<std::string>{} : std::vector<std::string>{win(fetch2(t))});
    auto r = th::run(th::in_shell(d, "exec \"$0\" \"$@\" >runlog"));
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    ASSERT_TRUE(t.has("runlog"));
    EXPECT_NE(t.get("runlog")->find("fetched"), std::string::npos);
    EXPECT_EQ(t.get("news.dmp"), th::batch_entry(fake::pattern_bytes("art", 10)));
  }
}

// A fetch that fails changes nothing in the flow; the status tells.
TEST_F(Wine, FailedFetchIsToldByTheStatus) {
  put("groups.id", "S\r\ng1 a\r\ng2 b\r\n");
  plan({call().exit_status(3), call()});
  auto r = run();
  ASSERT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(calls().size(), 2u);

  th::Work t(kWindows);
  t.put("groups.id", "g1 a\r\ng2 b\r\n");
  t.plan({call(), call().exit_status(3)});
  r = tolvera2(t);
  ASSERT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(t.calls().size(), 2u);
  EXPECT_FALSE(t.has("groups.tmp"));  // the run completed
}

// ---- failures and exit statuses -------------------------------------------------------

TEST(WineFailures, TolveraReportsAndLeavesTheListAlone) {
  struct Case {
    const char* what;
    std::optional<std::string> list;
    std::vector<th::Call> plan;
    const char* message;
  } cases[] = {
      {"no group list", std::nullopt, {}, "Datei nicht gefunden"},
      {"an empty group list", std::string(""), {}, "Eingabe nach Dateiende"},
      {"the fetcher removes the exchange file",
       std::string("S\r\ng 1\r\n"),
       {call().rmex()},
       "Datei nicht gefunden"},
      {"the fetcher empties the exchange file",
       std::string("S\r\ng 1\r\n"),
       {call().ex("")},
       "Eingabe nach Dateiende"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    th::Work t(kWindows);
    if (c.list) t.put("groups.id", *c.list);
    t.plan(c.plan);
    auto r = t.run();
    ASSERT_TRUE(r.exited_with(tv::number_of(c.message))) << r.describe();
    EXPECT_TRUE(is_report(r.out, c.message)) << r.out;
    EXPECT_EQ(t.get("groups.id"), c.list);
  }
}

TEST(WineFailures, Tolvera2ErrorNumbersAndStatuses) {
  struct Case {
    const char* what;
    std::optional<std::string> list;
    std::vector<th::Call> plan;
    std::string fault;  // for the build with the fault seam
    std::vector<std::string> args;
    int number;
  } cases[] = {
      {"no group list", std::nullopt, {}, "", {}, 2},
      {"the fetcher removes the exchange file", std::string("g 1\r\n"), {call().rmex()}, "", {}, 2},
      {"a list in a directory that is not there",
       std::string("g 1\r\n"),
       {},
       "",
       {"", "nodir/x.id"},
       3},
      {"a drive that is not ready", std::string("g 1\r\n"), {}, "remove:2:21", {}, 152},
      {"a write-protected disk", std::string("g 1\r\n"), {}, "remove:2:19", {}, 150},
      {"a sharing violation", std::string("g 1\r\n"), {}, "remove:2:32", {}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    th::Work t(kWindows);
    if (c.list) t.put("groups.id", *c.list);
    t.plan(c.plan);
    std::vector<std::string> args = c.args;
    if (!args.empty()) args[0] = win(fetch2(t));
    th::RunSpec s = t.spec_of(c.fault.empty() ? kTolvera2 : kTolvera2Faulty,
                              args.empty() ? std::vector<std::string>{win(fetch2(t))} : args);
    if (!c.fault.empty()) s.env.emplace_back("TOLVERA_FAULT", c.fault);
    auto r = th::run(s);
    ASSERT_TRUE(r.exited_with(c.number)) << r.describe();
    EXPECT_TRUE(ends_with_runtime_error(r.out, c.number)) << r.out;
    EXPECT_EQ(t.get("groups.id"), c.list);
  }
}

// A disk that fills up in the middle of an article: the entry is taken back
// out, the article stays, and the run ends with error 101.
TEST_F(Wine, Tolvera2FullDiskTakesTheEntryBack) {
  put("groups.id", "g 1\r\n");
  put("news.dmp", th::batch_entry("first"));
  plan({call().gen("art", 20000)});
  th::RunSpec s = spec_of(kTolvera2Faulty, {win(fetch2(*this))});
  // Writes: the exchange line, the line read back, the header, the body.
  s.env.emplace_back("TOLVERA_FAULT", "write:4:short");
  auto r = th::run(s);
  ASSERT_TRUE(r.exited_with(101)) << r.describe();
  EXPECT_TRUE(ends_with_runtime_error(r.out, 101)) << r.out;
  EXPECT_EQ(get("news.dmp"), th::batch_entry("first"));
  EXPECT_TRUE(has("art"));
}

// Esc from a redirected standard input stops with 255 and leaves the list;
// the end of that input ends the run at once, a stop as well.
TEST_F(Wine, TolveraEscAndEndOfRedirectedInput) {
  const std::string list = "S\r\ng1\r\ng2\r\n";
  put("groups.id", list);
  plan({call().gen("art", 10)});
  th::RunSpec s = spec();
  s.stdin_bytes = "k\x1b";  // the check before the fetch, then the one after it
  auto r = th::run(s);
  ASSERT_TRUE(r.exited_with(255)) << r.describe();
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(get("groups.id"), list);
  EXPECT_TRUE(has("art"));  // the stop came before the batching

  th::Work t(kWindows);
  t.put("groups.id", list);
  s = t.spec();
  s.stdin_bytes = "";
  r = th::run(s);
  ASSERT_TRUE(r.exited_with(255)) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(t.calls().empty());
  EXPECT_EQ(t.get("groups.id"), list);
}

// Without a fetcher program every call counts as a failed start: the run
// goes through the list, batches what is there, and ends with status 1.
TEST_F(Wine, Tolvera2WithoutProgramGoesOn) {
  put("groups.id", "g1\r\ng2\r\n");
  put("stale", "xyz");
  auto r = th::run(spec_of(kTolvera2, {}));
  ASSERT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err,
            "tolvera2: no fetcher program given (the first argument): nothing was fetched, and "
            "every group line was kept as it was\r\n");
  EXPECT_EQ(r.out, " 1\r\n\r\n.\r\n 2\r\n\r\n\r\n");
  EXPECT_EQ(get("groups.id"), "g1\r\ng2\r\n");
  EXPECT_EQ(get("news.dmp"), th::batch_entry("xyz"));
}

// ---- the help --------------------------------------------------------------------

// /? alone is the help there, as for the system's own commands, and the help
// speaks of Windows: its variables, its interpreter, its login file.
TEST_F(Wine, TheHelpIsAskedWithSlashQuestionMarkAndSpeaksOfWindows) {
  struct Case {
    std::string program;
    std::string says;
  };
  for (const Case& c : {Case{kTolvera, "through %COMSPEC% (default \\COMMAND.COM), artpull.exe"},
                        Case{kTolvera2, "--help | --version"},
                        Case{kBuild + "/artpull/artpull.exe", "(default %USERPROFILE%\\_netrc)"}}) {
    const th::RunResult help = th::run(spec_of(c.program, {"--help"}));
    const th::RunResult asked = th::run(spec_of(c.program, {"/?"}));
    ASSERT_TRUE(help.exited_with(0)) << help.describe();
    ASSERT_TRUE(asked.exited_with(0)) << asked.describe();
    EXPECT_EQ(asked.out, help.out);
    EXPECT_TRUE(help.out.starts_with("usage: ")) << help.out;
    EXPECT_NE(help.out.find(c.says), std::string::npos) << help.out;
    for (const char* posix : {"/bin/sh", "$COMSPEC", "~/.netrc"})
      EXPECT_EQ(help.out.find(posix), std::string::npos) << posix << " in " << help.out;
  }
}

// ---- long names -------------------------------------------------------------------

// What Windows reads of a program's manifest is the manifest's own bytes in
// its resources; each program carries the one that asks for long names.
TEST(WineManifest, EveryProgramCarriesTheLongPathManifest) {
  const std::string manifest =
      *th::read_file(std::string(TOLVERA_SOURCE_DIR) + "/packaging/windows/programs.manifest");
  ASSERT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                          "WindowsSettings\">true</longPathAware>"),
            std::string::npos);
  for (const std::string& program : {kTolvera, kTolvera2, kBuild + "/artpull/artpull.exe"}) {
    const std::optional<std::string> bytes = th::read_file(program);
    ASSERT_TRUE(bytes) << program;
    EXPECT_NE(bytes->find(manifest), std::string::npos) << program;
  }
}

// A list named past MAX_PATH goes through the \\?\ form; Wine has no such
// limit, so this shows that the form names the same file, not the limit.
TEST_F(Wine, Tolvera2TakesAListNamedPastMaxPath) {
  std::string deep = dir.a("");
  while (deep.size() < 300) deep += std::string(40, 'd') + "/./";
  std::filesystem::create_directories(deep);
  const std::string list = deep + "../" + std::string(40, 'd') + "/groups.id";
  th::write_file(list, "g1\r\ng2\r\n");
  std::string windows_name = win(list);
  std::replace(windows_name.begin(), windows_name.end(), '/', '\\');
  ASSERT_GT(windows_name.size(), 260u);
  plan({call().ex("7 g1\r\n").put("1", "article\n"), call().ex("9 g2\r\n")});
  auto r = tolvera2(*this, {win(fetch2(*this)), windows_name});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(th::read_file(list), "7 g1\r\n9 g2\r\n");
  EXPECT_EQ(get("news.dmp"), th::batch_entry("article\n"));
}

// ---- the console (tmux) ----------------------------------------------------------

// One program in a tmux session of a private tmux server: a real terminal,
// so Wine gives the program a console. The session stays after the program
// ends, so that its screen can still be read.
class Tmux {
 public:
  explicit Tmux(const std::string& root) : socket_(root + "/tmux.sock") {}
  ~Tmux() { tmux({"kill-server"}); }

  void start(const std::string& command, int cols = 100) {
    tmux({"new-session", "-d", "-x", std::to_string(cols), "-y", "30", command + "; sleep 120"});
  }
  void send(const std::string& key) { tmux({"send-keys", "-t", "0", key}); }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "0"}); }
  bool wait_screen(const std::string& text, int ms) {
    return wait([&] { return screen().find(text) != std::string::npos; }, ms);
  }
  template <class F>
  static bool wait(F done, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-u", "-S", socket_});
    th::RunSpec s;
    s.program = "/usr/bin/tmux";
    s.args.assign(args.begin() + 1, args.end());
    s.stdin_mode = th::StdinMode::kDevNull;
    s.timeout_ms = 10000;
    return th::run(s).out;
  }
  std::string socket_;
};

class WineConsole : public Wine {
 protected:
  Tmux tmux{dir.root()};
  std::string rc_file = dir.a("rc");

  // The shell line that runs `program` in the news directory and keeps its
  // exit status.
  std::string line(const std::string& program, const std::string& args,
                   const std::string& redirect = "") const {
    std::string env;
    for (const auto& [k, v] : wine_env()) env += k + "=\"" + v + "\" ";
    // A UTF-8 locale, or Wine writes the console's text in ASCII.
    return "cd " + dir.work() + " && " + env + "LC_ALL=C.UTF-8 WINEPATH=" + win(dir.bin()) + " " +
           kWineRun + " " + program + " " + args + redirect + "; echo $? > " + rc_file;
  }
  std::optional<int> status(int ms) {
    std::optional<int> rc;
    Tmux::wait(
        [&] {
          auto s = th::read_file(rc_file);
          if (s && !s->empty() && s->back() == '\n') rc = std::atoi(s->c_str());
          return rc.has_value();
        },
        ms);
    return rc;
  }
  // The fetcher's first call waits for this flag, so a key can be typed
  // while it runs; the flag has an extension, so it is no article.
  const std::string flag = "go.flag";
  th::Call wait_for_flag() const {
    th::Call c;
    c.await(flag, 20000);
    return c;
  }
  // The exchange file is there before the interpreter starts; the fetcher
  // is waiting for the flag well within the pause after it.
  bool fetcher_waiting() {
    if (!Tmux::wait([&] { return has("group.id"); }, 20000)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return true;
  }
};

TEST_F(WineConsole, TolveraStopsAtEsc) {
  const std::string list = "NEWS\r\ng1\r\ng2\r\n";
  put("groups.id", list);
  th::Call c = wait_for_flag();
  c.gen("aa", 10).gen("bb", 10);
  plan({c});
  tmux.start(line(kTolvera, ""));
  ASSERT_TRUE(fetcher_waiting());
  tmux.send("Escape");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  put(flag, "");
  ASSERT_EQ(status(20000), 255) << tmux.screen();
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(get("groups.id"), list);
  EXPECT_TRUE(has("aa") && has("bb"));  // the check right after the fetch stopped it
}

// A cursor key is an extended key: taken and dropped, no stop.
TEST_F(WineConsole, TolveraDropsAnArrowKey) {
  const std::string list = "NEWS\r\ng1\r\n";
  put("groups.id", list);
  th::Call c = wait_for_flag();
  c.gen("aa", 10).gen("bb", 10);
  plan({c});
  tmux.start(line(kTolvera, ""));
  ASSERT_TRUE(fetcher_waiting());
  tmux.send("Up");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  put(flag, "");
  ASSERT_EQ(status(20000), 0) << tmux.screen();
  EXPECT_TRUE(tmux.wait_screen(" 0     1", 5000)) << tmux.screen();
  EXPECT_EQ(get("groups.id"), list);
  EXPECT_FALSE(has("aa") || has("bb") || has("groups.tmp") || has("group.id"));
}

TEST_F(WineConsole, Tolvera2StopsAtAnyKeyAndShowsOnTheConsole) {
  put("groups.id", "SERVER=news\r\ng1\r\ng2\r\ng3\r\n");
  plan({wait_for_flag()});
  // Standard output redirected: the progress still goes to the console.
  tmux.start(line(kTolvera2, win(fetch2(*this)), " > " + dir.a("out")));
  ASSERT_TRUE(fetcher_waiting());
  tmux.send("x");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  put(flag, "");
  ASSERT_EQ(status(20000), 0) << tmux.screen();
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(get("groups.id"), "SERVER=news\r\ng1\r\ng2\r\ng3\r\n");
  EXPECT_NE(tmux.screen().find("news 1"), std::string::npos) << tmux.screen();
  EXPECT_EQ(th::read_file(dir.a("out")), "");
}

// Ctrl-C typed on the console: a key that stops the run where the console
// hands it over as one (status 0, the list replaced), a break where it
// raises the interrupt instead, as Wine's console does ("^C", status 255,
// the list left as it was). Either way the run ends at once and cleanly.
TEST_F(WineConsole, Tolvera2CtrlC) {
  const std::string list = "SERVER=news\r\ng1\r\ng2\r\ng3\r\n";
  put("groups.id", list);
  plan({th::Call{}.sleep(3000)});
  tmux.start(line(kTolvera2, win(fetch2(*this))));
  ASSERT_TRUE(tmux.wait_screen("news 1", 20000)) << tmux.screen();
  tmux.send("C-c");
  auto rc = status(20000);
  ASSERT_TRUE(rc) << tmux.screen();
  if (*rc == 0) {
    EXPECT_EQ(get("groups.id"), list);
    EXPECT_FALSE(has("groups.tmp"));
    RecordProperty("ctrl_c", "key");
  } else {
    EXPECT_EQ(*rc, 255);
    EXPECT_TRUE(tmux.wait_screen("^C", 5000)) << tmux.screen();
    EXPECT_EQ(get("groups.id"), list);
    EXPECT_TRUE(has("groups.tmp"));
    RecordProperty("ctrl_c", "break");
    std::printf("note: the console raised Ctrl-C as an interrupt, not as a key\n");
  }
}

// On a console each piece of the counter that does not fit into the rest of
// the line starts on the next one.
TEST_F(WineConsole, TolveraCounterKeepsToTheConsoleWidth) {
  put("groups.id", "NEWS\r\ng1\r\n");
  th::Call c;
  for (const char* name : {"a", "b", "c", "d", "e"}) c.gen(name, 10);
  plan({c});
  tmux.start(line(kTolvera, ""), 20);
  ASSERT_EQ(status(20000), 0) << tmux.screen();
  std::string screen = tmux.screen();
  EXPECT_EQ(screen.substr(0, screen.find_last_not_of('\n') + 1), " 0     1     2\n 3     4")
      << screen;
}

// After a failure on a console, tolvera asks for a key before it ends.
TEST_F(WineConsole, TolveraWaitsForAKeyAfterAFailure) {
  tmux.start(line(kTolvera, ""));
  ASSERT_TRUE(tmux.wait_screen("Beliebige Taste zum Fortsetzen drücken", 20000)) << tmux.screen();
  EXPECT_NE(tmux.screen().find("Datei nicht gefunden in Modul TOLVERA  an Adresse "),
            std::string::npos);
  EXPECT_FALSE(status(1000)) << "ended without a key";
  tmux.send("q");
  ASSERT_EQ(status(20000), tv::number_of("Datei nicht gefunden")) << tmux.screen();
}

}  // namespace
