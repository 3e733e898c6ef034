// The article check, the Message-ID, the wire form and the table from a
// server's answers to where the article goes.
#include "artpost/article.h"

#include <gtest/gtest.h>

#include <string>

#include "artpost/outcome.h"

using namespace std::string_literals;

namespace {

using artpost::Checked;
using artpost::Command;
using artpost::Outcome;

// Holds From, Newsgroups and Subject, the fields the check demands, and no Message-ID, so it
// passes with an empty ID and the tests below can add one.
const std::string kGood = "From: a@example.org\nNewsgroups: test.a\nSubject: hello\n\nbody\n";

struct CheckCase {
  const char* name;
  // A std::string because the Nul row has a zero byte inside: its s suffix keeps the bytes after
  // the zero, which conversion from a plain literal would cut off.
  std::string bytes;
  std::string why;  // empty: good
  std::string id;   // of a good one
};

class Check : public ::testing::TestWithParam<CheckCase> {};

// A good article gives no value, which value_or turns into the empty string, so one comparison
// serves good and bad rows alike. The text is compared whole: rewording a message in the check
// fails its row here.
TEST_P(Check, SaysWhatIsWrong) {
  const CheckCase& c = GetParam();
  Checked got;
  const auto why = artpost::check_article(c.bytes, got);
  EXPECT_EQ(why.value_or(""), c.why);
  // What a failed check leaves in `got` is not pinned, so the ID counts only for a good article.
  if (!why) {
    EXPECT_EQ(got.message_id, c.id);
  }
}

// Lines are counted from 1 over the whole file, the empty one included: in BareCr three header
// lines and the empty line come first, so the body's line is 5. Folded and EmptyField mark a
// boundary: a value standing only on a continuation line counts, while a field with nothing after
// its colon is reported as empty, not as lacking the blank. Row names become test names, so they
// must be unique and without blanks or hyphens.
INSTANTIATE_TEST_SUITE_P(
    Articles, Check,
    ::testing::Values(
        CheckCase{"Good", kGood, "", ""},
        CheckCase{"CrLf", "From: a@b\r\nNewsgroups: t.a\r\nSubject: s\r\n\r\nbody\r\n", "", ""},
        CheckCase{"NoFinalLineEnd", "From: a@b\nNewsgroups: t.a\nSubject: s\n\nbody", "", ""},
        CheckCase{"EmptyBody", "From: a@b\nNewsgroups: t.a\nSubject: s\n\n", "", ""},
        CheckCase{"LowerCaseNamesAndId",
                  "from: a@b\nnewsgroups: t.a\nsubject: s\nmessage-id: <x@y>\n\nb\n", "", "<x@y>"},
        CheckCase{"Folded", "From: a@b\nNewsgroups: t.a\nSubject:\n  folded\n\nb\n", "", ""},
        CheckCase{"NoNewsgroups", "From: a@b\nSubject: s\n\nb\n", "no Newsgroups header field", ""},
        CheckCase{"NoFrom", "Newsgroups: t.a\nSubject: s\n\nb\n", "no From header field", ""},
        CheckCase{"NoSubject", "From: a@b\nNewsgroups: t.a\n\nb\n", "no Subject header field", ""},
        CheckCase{"TwoFroms", "From: a@b\nFrom: c@d\nNewsgroups: t.a\nSubject: s\n\nb\n",
                  "more than one From header field", ""},
        CheckCase{"Nul", "From: a@b\nNewsgroups: t.a\nSubject: s\n\nb\0dy\n"s,
                  "the file holds a NUL byte", ""},
        CheckCase{"NoColon", "From: a@b\nNewsgroups: t.a\nSubject s\n\nb\n",
                  "header line 3 has no colon", ""},
        CheckCase{"NoBlankAfterColon", "From:a@b\nNewsgroups: t.a\nSubject: s\n\nb\n",
                  "header line 1 has no blank after the colon of its field name", ""},
        CheckCase{"BlankInName", "From: a@b\nNews groups: t.a\nSubject: s\n\nb\n",
                  "header line 2 has a blank or a control character in its field name", ""},
        CheckCase{"EmptyName", "From: a@b\n: t.a\nSubject: s\n\nb\n",
                  "header line 2 has no field name before its colon", ""},
        CheckCase{"EmptyField", "From: a@b\nNewsgroups:\nSubject: s\n\nb\n",
                  "header field Newsgroups (line 2) is empty", ""},
        CheckCase{"FoldFirst", " From: a@b\nNewsgroups: t.a\nSubject: s\n\nb\n",
                  "header line 1 begins with a blank", ""},
        CheckCase{"NoBody", "From: a@b\nNewsgroups: t.a\nSubject: s\n",
                  "the header has no end: no empty line before the body", ""},
        CheckCase{"NoHeader", "\nbody\n", "the file begins with an empty line: it has no header",
                  ""},
        CheckCase{"Empty", "", "the file is empty", ""},
        CheckCase{"BareCr", "From: a@b\nNewsgroups: t.a\nSubject: s\n\nb\rody\n",
                  "line 5 holds a CR that does not end it", ""},
        CheckCase{"BadId", "From: a@b\nNewsgroups: t.a\nSubject: s\nMessage-ID: x@y\n\nb\n",
                  "the Message-ID is not of the form <left@right> without blanks", ""},
        CheckCase{"IdWithBlank",
                  "From: a@b\nNewsgroups: t.a\nSubject: s\nMessage-ID: <x y@z>\n\nb\n",
                  "the Message-ID is not of the form <left@right> without blanks", ""},
        CheckCase{"TwoIds",
                  "From: a@b\nNewsgroups: t.a\nSubject: s\nMessage-ID: <x@z>\n"
                  "Message-ID: <y@z>\n\nb\n",
                  "more than one Message-ID header field", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageId, IsAddedAtTheEndOfTheHeaderInItsLineEnd) {
  // Each byte becomes two lower-case hex digits, so sixteen times 0xAB gives "ab" sixteen times,
  // 32 digits before the @.
  const std::string id = artpost::new_message_id(std::string(16, '\xAB'), "news.example.org");
  EXPECT_EQ(id, "<abababababababababababababababab@news.example.org>");
  EXPECT_EQ(artpost::with_message_id(kGood, "<x@y>"),
            "From: a@example.org\nNewsgroups: test.a\nSubject: hello\nMessage-ID: <x@y>\n\nbody\n");
  // This body itself starts with an empty line. The field must go before the first empty line,
  // which ends the header; before the second it would be body text. It ends in CRLF like its
  // neighbours.
  EXPECT_EQ(artpost::with_message_id("From: a\r\nSubject: s\r\n\r\n\r\nb", "<x@y>"),
            "From: a\r\nSubject: s\r\nMessage-ID: <x@y>\r\n\r\n\r\nb");
  // What was added passes the check, and is the ID found.
  Checked got;
  // The result is empty when nothing is wrong, so false here means the article passed.
  EXPECT_FALSE(artpost::check_article(artpost::with_message_id(kGood, id), got));
  EXPECT_EQ(got.message_id, id);
}

TEST(MessageId, DomainsAndIds) {
  for (const char* good : {"example.org", "host", "a-b.c9"})
    EXPECT_TRUE(artpost::valid_domain(good));
  // An empty label is refused at the start, in the middle and at the end, and so are a blank, an
  // underscore and an @.
  for (const char* bad : {"", ".org", "a..b", "a.", "a b", "a_b", "a@b"})
    EXPECT_FALSE(artpost::valid_domain(bad)) << bad;
  for (const char* good : {"<a@b>", "<a.b$c@d.e>"}) EXPECT_TRUE(artpost::valid_message_id(good));
  // Both sides of the @ must hold something, the brackets must enclose the whole exactly once, and
  // a control character is refused.
  for (const char* bad : {"<@b>", "<a@>", "a@b", "<ab>", "<a@b>>", "<a\x01@b>", "<a@b"})
    EXPECT_FALSE(artpost::valid_message_id(bad)) << bad;
}

TEST(WireForm, DotsAreDoubledAndLinesEndInCrLf) {
  // The lone "." goes out as ".." and "..x" as "...x"; undoubled, the first would end the article
  // early for the server. The last line, "end", gets the line end it lacks, so that the closing
  // "." stands on a line of its own.
  EXPECT_EQ(artpost::wire_form("H: v\n\n.\n..x\nend"), "H: v\r\n\r\n..\r\n...x\r\nend\r\n.\r\n");
  // Line ends that are CRLF already stay single, and a final one adds no empty line before the
  // closing dot.
  EXPECT_EQ(artpost::wire_form("H: v\r\n\r\n.dot\r\n"), "H: v\r\n\r\n..dot\r\n.\r\n");
}

struct AnswerCase {
  const char* name;
  Command command;
  // Chooses the function under test, since the answer to the command and the answer to the article
  // are judged separately.
  bool after_article;
  const char* reply;
  Outcome outcome;
};

class Answers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, DecideWhereTheArticleGoes) {
  const AnswerCase& c = GetParam();
  EXPECT_EQ(c.after_article ? artpost::answer_to_article(c.command, c.reply)
                            : artpost::answer_to_offer(c.command, c.reply),
            c.outcome);
}

constexpr bool kOffer = false, kAfter = true;

// A refusal about the article itself rejects it, while codes that are unknown, malformed or about
// the server's state leave it for later: "34O x" has a letter O as its third character, so it is
// no go-ahead. After a 441 the text decides: a nested 435 or the word Duplicate means the server
// has the article, but 437 or no text at all means rejected. The word counts after a 437 to IHAVE
// too.
INSTANTIATE_TEST_SUITE_P(
    Table, Answers,
    ::testing::Values(
        AnswerCase{"PostGoAhead", Command::kPost, kOffer, "340 send it", Outcome::kGoAhead},
        AnswerCase{"PostNotAllowed", Command::kPost, kOffer, "440 no posting", Outcome::kRejected},
        AnswerCase{"PostLogin", Command::kPost, kOffer, "480 login", Outcome::kLogin},
        AnswerCase{"PostGoingAway", Command::kPost, kOffer, "400 bye", Outcome::kLater},
        AnswerCase{"PostUnknown", Command::kPost, kOffer, "500 what", Outcome::kLater},
        AnswerCase{"PostNoPermission", Command::kPost, kOffer, "502 no", Outcome::kLater},
        AnswerCase{"PostGarbage", Command::kPost, kOffer, "34O x", Outcome::kLater},
        AnswerCase{"Posted", Command::kPost, kAfter, "240 ok", Outcome::kSent},
        AnswerCase{"PostDuplicateInn", Command::kPost, kAfter, "441 435 Duplicate",
                   Outcome::kDuplicate},
        AnswerCase{"PostDuplicateWords", Command::kPost, kAfter, "441 Duplicate article",
                   Outcome::kDuplicate},
        AnswerCase{"PostRefused", Command::kPost, kAfter, "441 437 no such group",
                   Outcome::kRejected},
        AnswerCase{"PostRefusedPlain", Command::kPost, kAfter, "441", Outcome::kRejected},
        AnswerCase{"PostAfterGoingAway", Command::kPost, kAfter, "400 bye", Outcome::kLater},
        AnswerCase{"PostAfter5xx", Command::kPost, kAfter, "503 oops", Outcome::kLater},
        AnswerCase{"IhaveGoAhead", Command::kIhave, kOffer, "335 ok", Outcome::kGoAhead},
        AnswerCase{"IhaveHasIt", Command::kIhave, kOffer, "435 have it", Outcome::kDuplicate},
        AnswerCase{"IhaveLater", Command::kIhave, kOffer, "436 later", Outcome::kLater},
        AnswerCase{"IhaveLogin", Command::kIhave, kOffer, "480 login", Outcome::kLogin},
        AnswerCase{"IhaveTaken", Command::kIhave, kAfter, "235 ok", Outcome::kSent},
        AnswerCase{"IhaveLaterAfter", Command::kIhave, kAfter, "436 later", Outcome::kLater},
        AnswerCase{"IhaveRefused", Command::kIhave, kAfter, "437 bad group", Outcome::kRejected},
        AnswerCase{"IhaveRefusedDuplicate", Command::kIhave, kAfter, "437 Duplicate",
                   Outcome::kDuplicate}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
