// The rules' expressions, one table for both matchers: this file is built
// once with regcomp (POSIX) and once with std::regex (what Windows uses),
// so that the syntax the manual promises matches alike on both.
#include "artpull/regex.h"

#include <gtest/gtest.h>

#include <string>

using artpull::LetterCase;
using artpull::Regex;

namespace {

struct Case {
  const char* pattern;
  LetterCase letters;
  std::string text;
  bool found;
};

TEST(Regex, TheDocumentedSyntaxMatchesAlike) {
  const LetterCase any = LetterCase::kIgnored, exact = LetterCase::kCounts;
  const Case cases[] = {
      {"spam", any, "Buy SPAM now", true},
      {"spam", exact, "Buy SPAM now", false},
      {"spam", exact, "buy spam now", true},
      {"^Re: ", any, "re: hello", true},
      {"^Re: ", any, "Fwd: Re: hello", false},
      {"now$", any, "buy now", true},
      {"now$", any, "now buy", false},
      {"b.y", any, "BAY", true},
      {"[[:digit:]]{4,}", any, "call 12345", true},
      {"[[:digit:]]{4,}", any, "call 123", false},
      {"[^a-z ]", exact, "all lower case", false},
      {"[^a-z ]", exact, "one Capital", true},
      {"(cheap|free) (pills|money)", any, "FREE Money!", true},
      {"(cheap|free) (pills|money)", any, "free time", false},
      {"colou?r", any, "color", true},
      {"x+y", any, "xxxy", true},
      {"a\\.b", any, "a.b", true},
      {"a\\.b", any, "axb", false},
      {"\\$\\$\\$", any, "make $$$ fast", true},
      {"[[:alpha:]]+@example\\.com", any, "Joe <JOE@EXAMPLE.COM>", true},
      {"<[^>]*@spam\\.invalid>", any, "<a@b> <c@SPAM.invalid>", true},
      // Long References of a thread, far beyond a stack frame per byte.
      {"(a|b)*zzz$", any, std::string(200000, 'a') + "zzz", true},
      {"x[0-9]+y", any, std::string(200000, 'a'), false},
  };
  for (const Case& c : cases) {
    std::string error;
    auto rx = Regex::compile(c.pattern, c.letters, error);
    ASSERT_TRUE(rx) << c.pattern << ": " << error;
    EXPECT_EQ(rx->found_in(c.text), c.found) << c.pattern << " in " << c.text.substr(0, 40);
  }
}

TEST(Regex, AnExpressionThatIsNoEreIsRefusedWithAReason) {
  for (const char* bad : {"(open", "a{2,1}", "[z-a]", "[[:nosuch:]]"}) {
    std::string error;
    EXPECT_FALSE(Regex::compile(bad, LetterCase::kIgnored, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

}  // namespace
