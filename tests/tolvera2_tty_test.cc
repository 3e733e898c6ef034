// The driver on a pseudo-terminal that is its controlling terminal: keys stop
// a run before the next group, a Ctrl-Break while the fetcher runs ends it
// without replacing the list, and the display stays on the terminal when
// standard output is redirected.
#include <string>
#include <vector>

#include "tests/tolvera2_support.h"

namespace {

// Named after the program, so that its tests are easy to select.
using tolvera2 = t2::Tolvera2;

using t2::crlf;
using t2::kFetch;

const std::string kLong = "g " + std::string(298, 'z');
const std::string kList = crlf({"SERVER=s", "g alt.one", "g alt.two", "SERVER=t", kLong});
// After the first group, with the rest carried over as it stands (cut to 255).
const std::string kStopped =
    crlf({"SERVER=s", "g alt.one 1", "g alt.two", "SERVER=t", kLong.substr(0, 255)});

// The driver started by a shell that first waits for `gate` in aux/ (at most
// five seconds), so that bytes can be typed before the driver runs, with
// standard output sent to `out` in aux/ when that is given.
th::RunSpec gated(const th::Work& w, const std::vector<std::string>& args, const std::string& gate,
                  const std::string& out = "") {
  std::string script;
  if (!gate.empty())
    script += "i=0; while [ ! -e ../aux/" + gate +
              " ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; ";
  script += "exec \"$0\" \"$@\"";
  if (!out.empty()) script += " >../aux/" + out;
  return th::in_shell(w.spec(args), script);
}

std::string key_name(std::size_t index) {
  const char* names[] = {"Letter", "CursorKey", "Utf8", "FunctionKey"};
  return names[index];
}

class KeyWhileFetcherRuns : public t2::Tolvera2,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(KeyWhileFetcherRuns, StopsBeforeNextGroupAndCarriesTheRestOver) {
  list(kList);
  plan({th::Call()
            .ex("g alt.one 1\r\n")
            .gen("a1", 50)
            .put("started.flag", "")
            .await("go.flag", 5000),
        th::Call().ex("must not run\r\n")});
  th::PtySession pty;
  ASSERT_TRUE(pty.start(spec({kFetch})));
  ASSERT_TRUE(pty.wait_for_file(dir.w("started.flag"))) << pty.screen();
  // The driver has given the terminal back to line mode for the fetcher.
  ASSERT_TRUE(pty.type_echoed(GetParam())) << pty.screen();
  put("go.flag", "");
  auto r = pty.wait_exit(8000);
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(get("groups.id"), kStopped);
  EXPECT_EQ(get("news.dmp"), th::batch_entry(fake::pattern_bytes("a1", 50)));
  EXPECT_FALSE(has("group.id"));
  EXPECT_FALSE(has("groups.tmp"));
  EXPECT_EQ(r.out.find("s alt.two"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("^C"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(tolvera2, KeyWhileFetcherRuns,
                         ::testing::Values("x", "\x1b[A", "\xc3\xa9", "\x1b[15~"),
                         [](const auto& info) { return key_name(info.index); });

TEST_F(tolvera2, KeyWaitingAtStartFetchesNothingAndCopiesEveryLine) {
  list("SERVER=s\r\ng alt.one\r\ng alt.two");
  th::PtySession pty;
  ASSERT_TRUE(pty.start(gated(*this, {kFetch}, "go")));
  ASSERT_TRUE(pty.type_echoed("k")) << pty.screen();  // the shell's terminal is in line mode
  th::write_file(dir.a("go"), "");
  auto r = pty.wait_exit(8000);
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(get("groups.id"), crlf({"SERVER=s", "g alt.one", "g alt.two"}));
  EXPECT_EQ(r.out.find("alt.one"), std::string::npos) << r.out;
  EXPECT_FALSE(has("group.id"));
  EXPECT_EQ(get("news.dmp"), "");
}

TEST_F(tolvera2, CtrlCWhileDriverBatchesIsAKey) {
  // Enough articles to keep the driver busy after the first dot.
  constexpr int kArticles = 3000;
  for (int i = 0; i < kArticles; ++i) put("n" + std::to_string(i), "x");
  list(kList);
  plan({th::Call().ex("g alt.one 1\r\n"), th::Call().ex("must not run\r\n")});
  th::PtySession pty;
  ASSERT_TRUE(pty.start(spec({kFetch})));
  ASSERT_TRUE(pty.wait_for_output("s alt.one\r\n\r\n.", 8000)) << pty.screen();
  pty.type("\x03");
  auto r = pty.wait_exit(20000);
  ASSERT_TRUE(r.exited_with(0)) << r.describe().substr(0, 2000);
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(get("groups.id"), kStopped);
  EXPECT_EQ(th::parse_batch(get("news.dmp").value_or("")).entries.size(),
            static_cast<std::size_t>(kArticles));
  EXPECT_TRUE(article_names().empty());
  EXPECT_EQ(r.out.find("^C"), std::string::npos);
}

TEST_F(tolvera2, CtrlCWhileFetcherRunsIsABreak) {
  list(kList);
  plan({th::Call()
            .ex("g alt.one 1\r\n")
            .put("a1", "A1")
            .put("started.flag", "")
            .await("never.flag", 5000)});
  th::PtySession pty;
  ASSERT_TRUE(pty.start(spec({kFetch})));
  ASSERT_TRUE(pty.wait_for_file(dir.w("started.flag"))) << pty.screen();
  pty.type("\x03");
  auto r = pty.wait_exit(8000);
  ASSERT_TRUE(r.exited_with(255)) << r.describe();
  EXPECT_NE(r.out.find("^C\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("s alt.two"), std::string::npos) << r.out;
  EXPECT_EQ(get("groups.id"), kList);
  EXPECT_TRUE(has("groups.tmp"));
  // The break takes effect at the line end before the batching.
  EXPECT_EQ(get("a1"), "A1");
  EXPECT_EQ(get("news.dmp"), "");
}

TEST_F(tolvera2, DisplayGoesToTerminalWhileStandardOutputIsAFile) {
  list(crlf({"SERVER=s\x01x", "g alt.\x1b[2Jred"}));
  plan({th::Call().out("FETCHER SAYS\n").put("a1", "A1").put("a2", "A2")});
  th::PtySession pty;
  ASSERT_TRUE(pty.start(gated(*this, {kFetch}, "", "out.txt")));
  auto r = pty.wait_exit(8000);
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // Control bytes of the tail are shown, never obeyed.
  EXPECT_NE(r.out.find("s?x alt.?[2Jred\r\n\r\n..\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("FETCHER"), std::string::npos) << r.out;
  // The fetcher has the driver's standard output.
  EXPECT_EQ(th::read_file(dir.a("out.txt")), "FETCHER SAYS\n");
  auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].args, (std::vector<std::string>{"s\x01x", "alt.\x1b[2Jred"}));
}

TEST_F(tolvera2, ReportGoesToStandardOutputNotTheTerminal) {
  const std::string old = crlf({"SERVER=s", "g alt.one"});
  list(old);
  plan({th::Call().rmex()});
  th::PtySession pty;
  ASSERT_TRUE(pty.start(gated(*this, {kFetch}, "", "out.txt")));
  auto r = pty.wait_exit(8000);
  ASSERT_TRUE(r.exited_with(2)) << r.describe();
  EXPECT_NE(r.out.find("s alt.one\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Runtime error"), std::string::npos) << r.out;
  auto out = th::read_file(dir.a("out.txt")).value_or("");
  EXPECT_TRUE(t2::is_only_report(out, 2)) << out;
  EXPECT_EQ(get("groups.id"), old);
}

}  // namespace
