// The poster's settings: its rows and the connection's, the same names in
// the usage and in the manual, and values refused with the setting named.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "artpost/post.h"
#include "artpull/tests/support.h"

namespace {

// The names that follow `lead` in `text` and begin with ARTPOST_ or
// ARTPULL_, up to the first character that cannot be in a name.
std::set<std::string> variables_after(const std::string& text, const std::string& lead) {
  std::set<std::string> names;
  for (const char* prefix : {"ARTPOST_", "ARTPULL_"}) {
    const std::string start = lead + prefix;
    // The search resumes one character past the last hit, and the set folds repeated names into
    // one.
    for (std::size_t at = text.find(start); at != std::string::npos;
         at = text.find(start, at + 1)) {
      // With the lead "\n  " and the text "\n  ARTPULL_TLS  ", a hit at 0 gives from 3 and end 14,
      // so the 11 characters of the name are kept without the lead. If the name runs to the end of
      // the text, end is npos and substr stops at the last character.
      const std::size_t from = at + lead.size();
      const std::size_t end = text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", from);
      names.insert(text.substr(from, end - from));
    }
  }
  return names;
}

TEST(Settings, SameInTheRowsTheUsageAndTheManual) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("artpost-usage-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const pid_t pid =
      start_program(dir, {ARTPOST_PATH, "--help"}, {}, "/dev/null", (dir / "out").string());
  // The output is read only once the program has ended. A failed assertion returns here and leaves
  // the directory behind.
  ASSERT_EQ(finish_in_time(pid, std::chrono::seconds(60)), 0);
  const std::string usage = slurp(dir / "out");
  std::filesystem::remove_all(dir);
  std::set<std::string> rows;
  for (const auto& row : artpost::setting_rows()) rows.insert(row.spec.name);
  // The list is written out so that adding or dropping a row fails here until this test is changed
  // too; the usage and the manual are then held to the same rows.
  EXPECT_EQ(rows, (std::set<std::string>{"ARTPOST_DOMAIN", "ARTPOST_IHAVE", "ARTPULL_TIMEOUT",
                                         "ARTPULL_CONNECT_TIMEOUT", "ARTPULL_NETRC",
                                         "ARTPULL_CAFILE", "ARTPULL_TLS", "ARTPULL_PLAIN_AUTH"}));
  // Only a name that starts a line after exactly two spaces counts, so a mention in running text
  // does not. Sets are compared whole: a missing name fails as much as an extra one.
  EXPECT_EQ(variables_after(usage, "\n  "), rows) << usage;
  EXPECT_EQ(variables_after(slurp(ARTPOST_MANUAL), "\n.It Ev "), rows);
}

TEST(Settings, ReadIntoTheSessionsOwnAndRefusedByName) {
  const std::map<std::string, std::string> env{{"ARTPULL_TIMEOUT", "2.5"},
                                               {"ARTPULL_TLS", "require"},
                                               {"ARTPOST_IHAVE", "1"},
                                               {"ARTPOST_DOMAIN", "news.example.org"},
                                               // The fetcher's own settings are no concern here.
                                               {"ARTPULL_WINDOW", "0"}};
  auto get = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  std::string message;
  const auto s = artpost::read_post_settings(get, message);
  ASSERT_TRUE(s) << message;
  EXPECT_EQ(s->ihave, artpost::IhaveUse::kAlways);
  EXPECT_EQ(s->domain, "news.example.org");
  const artpull::Settings c = s->connection();
  EXPECT_EQ(c.timeout, std::chrono::milliseconds(2500));
  // ARTPULL_CONNECT_TIMEOUT is not in the map, so the default must survive, untouched by the 2.5
  // seconds given for the other timeout.
  EXPECT_EQ(c.connect_timeout, artpull::Settings{}.connect_timeout);
  EXPECT_EQ(c.tls, artpull::TlsUse::kRequire);
  EXPECT_EQ(c.keep.count(), 0);

  for (const auto& [name, value, says] :
       {std::tuple{"ARTPOST_IHAVE", "yes", "ARTPOST_IHAVE must be 1 (always IHAVE) or 0"},
        std::tuple{"ARTPOST_DOMAIN", "a..b", "ARTPOST_DOMAIN must be a domain name"},
        std::tuple{"ARTPULL_TIMEOUT", "0", "ARTPULL_TIMEOUT must be a number of seconds"}}) {
    // One variable is set per case and the rest read as unset, so the refusal can only come from
    // that one.
    auto one = [&](const char* n) -> const char* {
      return std::string_view(n) == name ? value : nullptr;
    };
    EXPECT_FALSE(artpost::read_post_settings(one, message)) << name;
    // Searching backwards from position 0 can match only there, so this asks that the message
    // begin with the text; what follows is left free.
    EXPECT_EQ(message.rfind(says, 0), 0u) << message;
  }
}

}  // namespace
