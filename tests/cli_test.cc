// The command line of all the programs as a user meets it first: --help
// and --version as the sole argument answer on standard output and touch
// nothing; every other command line keeps its meaning; a tolvera2 program
// that cannot be started, or none at all, is named on standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

constexpr char kGroups[] = "groups.id";
constexpr char kList[] = "srv.example\r\n0 alt.one\r\n0 alt.two\r\n";
constexpr char kList2[] = "SERVER=srv.example\r\n0 alt.one\r\n0 alt.two\r\n";

struct Program {
  const char* name;
  const char* path;
};

std::vector<Program> programs() {
  std::vector<Program> list{{"tolvera", TOLVERA_PATH}, {"tolvera2", TOLVERA2_PATH}};
#ifdef ARTPULL_PATH
  list.push_back({"artpull", ARTPULL_PATH});
#endif
#ifdef ARTPOST_PATH
  list.push_back({"artpost", ARTPOST_PATH});
#endif
  return list;
}

// A work directory holding a group list and the fake fetcher where either
// driver looks for it: artpull.exe on PATH, ./fetch for tolvera2 (and
// wherever else a case names).
struct Scene {
  th::Work work;
  th::TempDir& dir = work.dir;
  explicit Scene(std::vector<std::string> more_fetchers = {})
      : work(th::Program{.fetcher = {.places = places(std::move(more_fetchers))}}) {
    th::write_file(dir.w(kGroups), kList);
    th::write_file(dir.w("1"), "an article\n");
  }
  th::RunResult run(const std::string& program, std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> env = {}) const {
    th::RunSpec s;
    s.program = program;
    s.args = std::move(args);
    s.cwd = dir.work();
    s.path_dir = dir.bin();
    s.env = std::move(env);
    s.stdin_bytes = std::string(4096, '\0');  // no Esc, for a tolvera run
    return th::run(s);
  }
  std::vector<std::string> files() const { return th::list_dir(dir.work()); }

 private:
  static std::vector<std::string> places(std::vector<std::string> more) {
    more.insert(more.begin(), {"bin/artpull.exe", "work/fetch"});
    return more;
  }
};

// ---- --help and --version ------------------------------------------------------

enum class Ask { kHelp, kVersion };

struct AskCase {
  const char* label;
  Ask ask;
  std::vector<std::pair<std::string, std::string>> env;
};

void PrintTo(const AskCase& c, std::ostream* os) {
  *os << c.label;
}

class Answers : public ::testing::TestWithParam<AskCase> {};

TEST_P(Answers, OnStandardOutputWithStatusZeroTouchingNothing) {
  const AskCase& c = GetParam();
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    Scene scene;
    const std::vector<std::string> before = scene.files();
    const th::RunResult r =
        scene.run(p.path, {c.ask == Ask::kHelp ? "--help" : "--version"}, c.env);
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.err, "");
    if (c.ask == Ask::kVersion) {
      EXPECT_EQ(r.out, std::string(p.name) + " " + TOLVERA_VERSION + "\n");
    } else {
      EXPECT_EQ(r.out.rfind(std::string("usage: ") + p.name + " ", 0), 0u) << r.out;
      EXPECT_NE(r.out.find("--help | --version\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(std::string("See ") + p.name + "(1).\n"), std::string::npos) << r.out;
    }
    // Nothing fetched, nothing batched, no file made or changed.
    EXPECT_EQ(scene.files(), before);
    EXPECT_EQ(th::read_file(scene.dir.w(kGroups)), kList);
    EXPECT_TRUE(th::read_fetch_log(scene.dir.work()).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Answers,
    ::testing::Values(AskCase{"help", Ask::kHelp, {}}, AskCase{"version", Ask::kVersion, {}},
                      // artpull and artpost answer before they read their settings.
                      AskCase{"help_with_bad_settings", Ask::kHelp, {{"ARTPULL_WINDOW", "0"}}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- every other command line keeps its meaning ------------------------------------

TEST(Cli, TolveraTakesAnOptionAmongOtherWordsAsTheServer) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> fetcher_args;  // of the first call
  };
  const std::vector<Case> cases{
      {{"--help", "x"}, {"--HELP", "X", "alt.one"}},
      {{"--version", "--help"}, {"--VERSION", "--HELP", "alt.one"}},
      {{"-h"}, {"-H", "alt.one"}},
      {{"--Help"}, {"--HELP", "alt.one"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " (" + std::to_string(c.args.size()) + " words)");
    Scene scene;
    th::write_file(scene.dir.w(kGroups), "0 alt.one\r\n0 alt.two\r\n");
    const th::RunResult r = scene.run(TOLVERA_PATH, c.args);
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.out.find("usage:"), std::string::npos);
    const auto calls = th::read_fetch_log(scene.dir.work());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, c.fetcher_args);
  }
}

TEST(Cli, Tolvera2TakesAnOptionBesideAListAsTheProgram) {
  Scene scene({"work/--help"});
  th::write_file(scene.dir.w("list.lst"), kList2);
  const th::RunResult r = scene.run(TOLVERA2_PATH, {"--help", "list.lst"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out.find("usage:"), std::string::npos);
  const auto calls = th::read_fetch_log(scene.dir.work());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv0, "--help");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"srv.example", "alt.two"}));
}

TEST(Cli, Tolvera2WithoutArgumentsStartsNothingBatchesAndSaysSo) {
  Scene scene;
  th::write_file(scene.dir.w(kGroups), kList2);
  const th::RunResult r = scene.run(TOLVERA2_PATH, {});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err,
            "tolvera2: no fetcher program given (the first argument): nothing was fetched, and "
            "every group line was kept as it was\n");
  EXPECT_EQ(th::read_file(scene.dir.w(kGroups)), kList2);
  EXPECT_TRUE(th::read_fetch_log(scene.dir.work()).empty());
  EXPECT_EQ(th::read_file(scene.dir.w("news.dmp")), th::batch_entry("an article\n"));
  EXPECT_FALSE(th::exists(scene.dir.w("1")));
}

// ---- a tolvera2 program that cannot be started ---------------------------------------

TEST(Cli, Tolvera2NamesAProgramItCannotStartOnceAndGoesOn) {
  struct Case {
    const char* label;
    std::string program;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"missing", "./nowhere", "no such file (system error 2)"},
      {"missing_directory", "no/such/dir/fetch", "no such directory on its path (system error 2)"},
      {"not_executable", "./plain.txt", "permission denied (system error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scene scene;
    th::write_file(scene.dir.w(kGroups), kList2);
    th::write_file(scene.dir.w("plain.txt"), "not a program\n", 0644);
    const th::RunResult r = scene.run(TOLVERA2_PATH, {c.program});
    // The run goes on over every group and replaces the list; the status
    // says a fetch failed.
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.err, "tolvera2: cannot start " + c.program + ": " + c.reason + "\n");
    EXPECT_EQ(th::read_file(scene.dir.w(kGroups)), kList2);
    EXPECT_FALSE(th::exists(scene.dir.w("groups.tmp")));
    EXPECT_EQ(th::read_file(scene.dir.w("news.dmp")), th::batch_entry("an article\n"));
  }
}

}  // namespace
