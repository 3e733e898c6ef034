// The fixed driver on a terminal: keys typed while the fetcher runs, the
// counter's control sequences and the key prompt after a failure.
#include <signal.h>
#include <sys/syscall.h>

#include "tests/tolvera_fixture.h"

namespace {

using tv::Tolvera;

class OnTerminal : public Tolvera {
 protected:
  th::PtySession pty;

  // One group whose fetcher announces itself, waits for the test's go and
  // leaves two articles.
  void start_waiting_fetch() {
    put("groups.id", "g1 a\r\n");
    plan({th::Call()
              .ex("g1 a 1\r\n")
              .put("ready.mk", "")
              .await("go.mk", 4000)
              .gen("art1", 10)
              .gen("art2", 20)});
    ASSERT_TRUE(pty.start(spec({"s"})));
    ASSERT_TRUE(pty.wait_for_file(dir.w("ready.mk"))) << pty.screen();
  }
  // The driver has given the terminal back to line mode for the fetcher.
  void type_while_fetching(const std::string& keys) {
    ASSERT_TRUE(pty.type_echoed(keys)) << fake::to_hex(pty.screen());
    put("go.mk", "");
  }
};

TEST_F(OnTerminal, EscTypedStopsTheRunAndKeepsTheList) {
  start_waiting_fetch();
  type_while_fetching("\x1b");
  auto r = pty.wait_exit();
  ASSERT_TRUE(r.exited_with(255)) << r.describe();
  EXPECT_EQ(get("groups.id"), "g1 a\r\n");
  EXPECT_TRUE(has("art1"));
  EXPECT_TRUE(has("art2"));
  EXPECT_FALSE(has("news.dmp"));
}

TEST_F(OnTerminal, ArrowKeyDoesNotStopTheRun) {
  start_waiting_fetch();
  type_while_fetching("\x1b[A");
  auto r = pty.wait_exit();
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(get("groups.id"), "g1 a 1\r\n");
  EXPECT_FALSE(has("art1"));
  EXPECT_FALSE(has("art2"));
  EXPECT_EQ(th::parse_batch(get("news.dmp").value_or("")).entries.size(), 2u);
}

TEST_F(OnTerminal, KeyBeforeEscIsTakenByTheFirstCheck) {
  start_waiting_fetch();
  type_while_fetching("x\x1b");
  auto r = pty.wait_exit();
  ASSERT_TRUE(r.exited_with(255)) << r.describe();
  // The check after the fetch took "x"; the one after the first article saw Esc.
  EXPECT_EQ(has("art1") + has("art2"), 1);
  EXPECT_EQ(th::parse_batch(get("news.dmp").value_or("")).entries.size(), 1u);
  EXPECT_EQ(get("groups.id"), "g1 a\r\n");
}

TEST_F(OnTerminal, CounterSwitchesTheCursorOnBeforeEachValue) {
  put("groups.id", "g1 a\r\n");
  plan({th::Call().gen("art1", 10).gen("art2", 20)});
  ASSERT_TRUE(pty.start(spec({"s"})));
  auto r = pty.wait_exit();
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_NE(r.out.find("\x1b[?25h 0 "), std::string::npos) << fake::to_hex(r.out);
  EXPECT_NE(r.out.find("\x1b[?25h 1 "), std::string::npos) << fake::to_hex(r.out);
}

TEST_F(OnTerminal, FailureReportWaitsForAFreshKey) {
  // No group list: the report, then the prompt and a wait for one key.
  ASSERT_TRUE(pty.start(spec({"s"})));
  ASSERT_TRUE(pty.wait_for_output(tv::kPrompt)) << fake::to_hex(pty.screen());
  pty.type("y");  // typed during the pause: emptied away, not taken as the key
  EXPECT_TRUE(pty.wait_for_system_call(SYS_ppoll)) << "did not wait for a key";
  pty.type("q");
  auto r = pty.wait_exit(3000);
  ASSERT_TRUE(r.exited_with(tv::number_of("Datei nicht gefunden"))) << r.describe();
  // The report and the prompt, each after a line end of its own.
  std::string screen = tv::strip_cr(r.out);
  std::size_t prompt = screen.find(std::string("\n") + tv::kPrompt);
  ASSERT_NE(prompt, std::string::npos) << fake::to_hex(r.out);
  EXPECT_TRUE(tv::is_report(screen.substr(0, prompt), "Datei nicht gefunden"))
      << fake::to_hex(r.out);
}

TEST_F(OnTerminal, InterruptWhileTheFetcherRunsIsLeftToIt) {
  start_waiting_fetch();
  ASSERT_EQ(::kill(pty.pid(), SIGINT), 0);  // the driver alone, not its fetcher
  pty.pause(100);
  put("go.mk", "");
  auto r = pty.wait_exit();
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(get("groups.id"), "g1 a 1\r\n");
  EXPECT_EQ(r.out.find("Unterbrochen"), std::string::npos);
}

TEST_F(OnTerminal, TerminationEndsTheRunAtTheNextCheckWithoutPrompt) {
  start_waiting_fetch();
  ASSERT_EQ(::kill(pty.pid(), SIGTERM), 0);
  pty.pause(100);
  put("go.mk", "");
  auto r = pty.wait_exit();
  ASSERT_TRUE(r.exited_with(255)) << r.describe();
  std::string screen = tv::strip_cr(r.out);
  EXPECT_NE(screen.find("\n*Unterbrochen*\n"), std::string::npos) << fake::to_hex(r.out);
  EXPECT_EQ(screen.find(tv::kPrompt), std::string::npos);
  EXPECT_EQ(get("groups.id"), "g1 a\r\n");
  EXPECT_TRUE(has("art1"));
}

}  // namespace
