// The harness and the fake fetcher on their own, so a failing driver test
// points at the driver and not at its tools.
#include "tests/harness.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/pattern.h"

namespace {

TEST(FakeFetch, LogsArgumentsAndExchangeThenFollowsItsPlan) {
  th::TempDir d;
  th::write_file(d.w("group.id"), "g1 a\r\n");
  // Each call of the fetcher takes one plan line: the first rewrites the exchange file and makes
  // two articles, one of them empty and with a space in its name, and the second removes the
  // exchange file.
  th::write_file(d.w(th::kPlanFile),
                 th::plan_text({th::Call().ex("new\r\n").gen("art", 9000).put("x y", "").out("hi"),
                                th::Call().rmex()}));
  th::RunSpec s;
  s.program = th::fakefetch_path();
  s.cwd = d.work();
  s.args = {"A B", "", "l\nw"};
  auto r = th::run(s);
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "hi");
  EXPECT_EQ(th::read_file(d.w("group.id")), "new\r\n");
  EXPECT_EQ(th::read_file(d.w("art")), fake::pattern_bytes("art", 9000));
  EXPECT_EQ(th::read_file(d.w("x y")), "");
  s.args = {};
  r = th::run(s);  // call 2 deletes the exchange file
  r = th::run(s);  // call 3 has no plan line
  auto log = th::read_fetch_log(d.work());
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].args, (std::vector<std::string>{"A B", "", "l\nw"}));
  EXPECT_EQ(log[0].exchange, "g1 a\r\n");
  EXPECT_TRUE(log[0].failed.empty());
  // The log holds the exchange as a call found it, so call 2 shows what call 1 wrote although it
  // then deleted the file.
  EXPECT_EQ(log[1].exchange, "new\r\n");
  // A missing exchange file is logged as no value, distinct from an empty one.
  EXPECT_FALSE(log[2].exchange.has_value());
  EXPECT_FALSE(th::exists(d.w("group.id")));
}

TEST(FakeFetch, ReportsAPlanItCannotCarryOut) {
  th::TempDir d;
  th::write_file(d.w(th::kPlanFile), "bogus=1\n");
  th::RunSpec s;
  s.program = th::fakefetch_path();
  s.cwd = d.work();
  th::run(s);
  th::write_file(d.w(th::kPlanFile), "\n" + th::Call().await("never", 20).line + "\n");
  th::run(s);
  auto log = th::read_fetch_log(d.work());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].bad_plan);
  EXPECT_EQ(log[1].failed.size(), 1u);
}

TEST(Harness, RunHasADeadlineAndCapturesBothStreams) {
  th::TempDir d;
  th::RunSpec s;
  s.program = "/bin/sh";
  s.cwd = d.work();
  // The read strips the newline from the typed line, so stdout is "out" followed by "typed".
  s.args = {"-c", "printf out; printf err >&2; read x; printf \"$x\"; exit 3"};
  s.stdin_bytes = "typed\n";
  auto r = th::run(s);
  EXPECT_TRUE(r.exited_with(3)) << r.describe();
  EXPECT_EQ(r.out, "outtyped");
  EXPECT_EQ(r.err, "err");

  // The background sleep inherits the output streams and would hold them open after the shell
  // itself had died.
  s.args = {"-c", "sleep 30 & sleep 30"};
  s.timeout_ms = 300;
  r = th::run(s);
  EXPECT_TRUE(r.timed_out);

  s.args = {"-c", "[ -t 0 ] || echo notty; read x || echo eof"};
  s.stdin_mode = th::StdinMode::kDevNull;
  // The settings carry over between runs, so the 300 ms limit has to be raised again.
  s.timeout_ms = 5000;
  EXPECT_EQ(th::run(s).out, "notty\neof\n");
  s.stdin_mode = th::StdinMode::kClosed;
  s.args = {"-c", "[ -e /proc/self/fd/0 ] || echo closed"};
  EXPECT_EQ(th::run(s).out, "closed\n");
}

TEST(Harness, DropsPrivilegesWhenRoot) {
  if (!th::running_as_root()) GTEST_SKIP() << "needs root to switch users";
  th::TempDir d;
  // The directory must change hands first, or the unprivileged shell could not create its file
  // there.
  d.hand_work_to(th::kNobody, 65534);
  th::RunSpec s;
  s.program = "/bin/sh";
  s.cwd = d.work();
  s.args = {"-c", "id -u; touch mine"};
  s.uid = th::kNobody;
  auto r = th::run(s);
  EXPECT_EQ(r.out, "65534\n") << r.describe();
  EXPECT_TRUE(th::exists(d.w("mine")));
}

TEST(Harness, PtySessionTypesAndReads) {
  th::TempDir d;
  th::RunSpec s;
  s.program = "/bin/sh";
  s.cwd = d.work();
  s.args = {"-c",
            "[ -t 0 ] && [ -t 1 ] && echo tty; : > ready.mk; read x; echo \"got<$x>\"; exit 4"};
  th::PtySession p;
  ASSERT_TRUE(p.start(s));
  // The marker is made just before the read, so typing starts only once the shell has got that
  // far.
  ASSERT_TRUE(p.wait_for_file(d.w("ready.mk")));
  p.type("abc\r");
  // The terminal may echo a bare abc; the text around it proves that the shell read the line.
  EXPECT_TRUE(p.wait_for_output("got<abc>"));
  auto r = p.wait_exit();
  EXPECT_TRUE(r.exited_with(4)) << r.describe();
  EXPECT_NE(r.out.find("tty"), std::string::npos);

  th::PtySession hang;
  s.args = {"-c", "sleep 30"};
  ASSERT_TRUE(hang.start(s));
  EXPECT_FALSE(hang.wait_for_output("never", 100));
  EXPECT_TRUE(hang.wait_exit(200).timed_out);
}

TEST(Batch, ParserAcceptsOnlyCompleteEntriesFromTheStart) {
  auto ok = th::parse_batch(th::batch_entry("abc") + th::batch_entry("") + th::batch_entry("\n"));
  EXPECT_TRUE(ok.clean);
  ASSERT_EQ(ok.entries.size(), 3u);
  EXPECT_EQ(ok.entries[0].body, "abc");
  EXPECT_EQ(ok.entries[2].size, 1u);
  // In turn: a body one byte short, no size, no newline after the size, a size that is no number,
  // and one of eleven digits.
  for (std::string torn :
       {"#! rnews 4\nabc", "#! rnews", "#! rnews 3", "#! rnews x\n", "#! rnews 12345678901\n"}) {
    auto b = th::parse_batch(th::batch_entry("ab") + torn);
    EXPECT_FALSE(b.clean) << torn;
    // The whole entry before the torn one is an 11-byte header line plus 2 body bytes, so the
    // clean part ends at 13.
    EXPECT_EQ(b.clean_len, 13u) << torn;
  }
}

}  // namespace
