// The out directory in process: which files are articles and in what order,
// the replacement that gives an article its Message-ID, and the moves into
// sent/ and rejected/ that never overwrite.
#include "artpost/outbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "artpull/fault.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A fresh directory that is the working directory while the test runs.
class Outbox : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("artpost-outbox-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(before_);
    fs::remove_all(dir_);
  }
  fs::path before_, dir_;
};

TEST_F(Outbox, ArticlesArePlainVisibleFilesOldestFirstThenByName) {
  const auto now = fs::file_time_type::clock::now();
  for (const char* name : {"b", "a", "c", "old"}) spit(name, "x");
  fs::last_write_time("old", now - std::chrono::hours(2));
  for (const char* name : {"a", "b", "c"}) fs::last_write_time(name, now - std::chrono::hours(1));
  spit(".draft", "x");
  fs::create_directory("sent");
  fs::create_directory("notes");
  fs::create_symlink("a", "link");
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  EXPECT_EQ(artpost::waiting_articles(), (std::vector<std::string>{"old", "a", "b", "c"}));
}

TEST_F(Outbox, MovesNeverReplaceWhatIsThere) {
  fs::create_directory("sent");
  spit("sent/x", "first");
  spit("sent/x.1", "second");
  spit("x", "third");
  EXPECT_EQ(artpost::move_to_sent("x").to, "sent/x.2");
  spit("x", "fourth");
  EXPECT_EQ(artpost::move_to_sent("x").to, "sent/x.3");
  EXPECT_EQ(slurp("sent/x"), "first");
  EXPECT_EQ(slurp("sent/x.1"), "second");
  EXPECT_EQ(slurp("sent/x.2"), "third");
  EXPECT_EQ(slurp("sent/x.3"), "fourth");
  EXPECT_FALSE(fs::exists("x"));
}

TEST_F(Outbox, RejectedArticlesHaveTheirReasonBeside) {
  spit("x", "new");
  EXPECT_EQ(artpost::move_to_rejected("x", "not sent: no From header field").to, "rejected/x");
  EXPECT_EQ(slurp("rejected/x"), "new");
  EXPECT_EQ(slurp("rejected/x.why"), "not sent: no From header field\n");
  spit("x", "again");
  EXPECT_EQ(artpost::move_to_rejected("x", "refused: 441 no").to, "rejected/x.1");
  EXPECT_EQ(slurp("rejected/x.why"), "not sent: no From header field\n");
  EXPECT_EQ(slurp("rejected/x.1.why"), "refused: 441 no\n");
  // A reason whose article never arrived (a run killed between the two) is
  // written anew for the next.
  spit("rejected/y.why", "stale\n");
  spit("y", "y");
  EXPECT_EQ(artpost::move_to_rejected("y", "fresh").to, "rejected/y");
  EXPECT_EQ(slurp("rejected/y.why"), "fresh\n");
}

TEST_F(Outbox, ReplacementIsWholeAndItsLeftOversGo) {
  spit("a", "old");
  artpost::replace_article("a", "new bytes");
  EXPECT_EQ(slurp("a"), "new bytes");
  spit(".artpost-new.b", "half");
  spit(".mine", "kept");
  artpost::remove_left_overs();
  EXPECT_FALSE(fs::exists(".artpost-new.b"));
  EXPECT_EQ(slurp(".mine"), "kept");
  // A new file in the way is never taken for the replacement's own.
  spit(".artpost-new.a", "in the way");
  EXPECT_THROW(artpost::replace_article("a", "other"), artpull::Fault);
  EXPECT_EQ(slurp("a"), "new bytes");
}

}  // namespace
