// Reading overview lines and heads into the fields the rules look at.
#include "artpull/overview.h"

#include <algorithm>
#include <cctype>

#include "common/text_rules.h"

namespace artpull {
namespace {

// References of a long thread make long lines; far beyond them a line is
// the server's mistake.
constexpr std::size_t kMaxOverviewLine = 256 * 1024;
// overview_line puts column i into slot i of the article's fields, while take_header picks the
// slot by enumerator value. Both reach the same slot only while the first seven enumerators of
// rules::Field follow the column order of an overview line.
constexpr std::size_t kFixedFields = 7;  // after the number

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A header by its name, into the article's fields.
void take_header(rules::Article& a, std::string_view name, std::string_view value) {
  static constexpr std::pair<std::string_view, rules::Field> kNames[] = {
      {"subject", rules::Field::kSubject},
      {"from", rules::Field::kFrom},
      {"date", rules::Field::kDate},
      {"message-id", rules::Field::kMessageId},
      {"references", rules::Field::kReferences},
      {"bytes", rules::Field::kBytes},
      {"lines", rules::Field::kLines},
      {"xref", rules::Field::kXref}};
  // Header names match in any letter case, so the names in kNames, and "newsgroups" below, have to
  // be written in lower case.
  const std::string n = lower(name);
  if (n == "newsgroups") {
    a.newsgroups = std::string(trimmed(value));
    return;
  }
  // A name found in no row leaves the article as it is; a header that comes twice keeps its last
  // value.
  for (const auto& [known, field] : kNames)
    if (known == n) a.fields[static_cast<std::size_t>(field)] = std::string(trimmed(value));
}

}  // namespace

std::string overview_request(OverviewVia via, std::uint64_t first,
                             std::optional<std::uint64_t> last) {
  return std::string(via == OverviewVia::kXover ? "XOVER " : "OVER ") + std::to_string(first) +
         "-" + (last ? std::to_string(*last) : "");
}

std::optional<rules::Article> overview_line(std::string_view line) {
  rules::Article a;
  std::size_t tab = line.find('\t');
  // Without a tab, find gives npos and substr takes the whole line, so a line that is just a
  // number yields an article with no fields set.
  auto n = article_number(line.substr(0, tab));
  if (!n) return std::nullopt;
  a.number = *n;
  // An empty column still advances i, so later columns keep their place. The last column has no
  // tab after it: tab becomes npos, the value is the rest of the line, and the loop ends once that
  // value is stored.
  for (std::size_t i = 0; tab != std::string_view::npos; ++i) {
    line.remove_prefix(tab + 1);
    tab = line.find('\t');
    const std::string_view value = line.substr(0, tab);
    if (i < kFixedFields) {
      a.fields[i] = std::string(value);
    } else if (std::size_t colon = value.find(':'); colon != std::string_view::npos) {
      // From the eighth column on, the name before the colon decides where the value goes; a
      // column without a colon is dropped.
      take_header(a, value.substr(0, colon), value.substr(colon + 1));
    }
  }
  return a;
}

rules::Article article_of_head(std::uint64_t number, std::string_view head) {
  rules::Article a;
  a.number = number;
  std::string name, value;
  // A header is stored only when the next one starts or the head ends, since continuation lines
  // may still add to its value.
  auto flush = [&] {
    if (!name.empty()) take_header(a, name, value);
    name.clear();
    value.clear();
  };
  while (!head.empty()) {
    std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // "Subject: a" followed by a line of TAB and "b" builds " a b", which take_header trims to
      // "a b". Continuation text with no header name before it is thrown away by flush.
      value += ' ';
      value += trimmed(line);
      continue;
    }
    flush();
    if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      name = std::string(line.substr(0, colon));
      value = std::string(line.substr(colon + 1));
    }
  }
  flush();
  return a;
}

Listing read_overview(Session& s, const std::string& command, const EachArticle& each) {
  s.doing = " (after " + command.substr(0, command.find(' ')) + ")";
  const std::string reply = s.read_reply();
  const int code = code_of(reply);
  // 423 (RFC 3977) and 420 (RFC 2980): nothing in the range.
  if (code == 423 || code == 420) return Listing::kNone;
  if (code == 480) return Listing::kLoginFirst;
  if (code == 500 || code == 501 || code == 502 || code == 503) return Listing::kNotServed;
  if (code != 224) unexpected(command, reply);
  s.read_block_lines(kMaxOverviewLine, [&](std::string_view line) {
    // Lines go to `each` one by one, so those ahead of a malformed line have already been
    // delivered when the fault is raised.
    auto a = overview_line(line);
    if (!a) fault("the server sent " + text::shown_safely(line.substr(0, 80)) + " for " + command);
    each(*a);
  });
  return Listing::kListed;
}

bool read_head(Session& s, std::uint64_t number, const EachArticle& each) {
  const std::string command = "HEAD " + std::to_string(number);
  s.doing = " (after " + command + ")";
  const std::string reply = s.read_reply();
  const int code = code_of(reply);
  if (code == 423 || code == 430) return false;
  // The answer has to name the article asked for, or a head could be filed under the wrong number.
  if (code != 221 || field(reply, 0) != number) unexpected(command, reply);
  std::string head;
  s.read_block_lines(kMaxOverviewLine, [&](std::string_view line) {
    // The limit given to read_block_lines is for one line; this one is for their sum, so many
    // short lines cannot grow the head without end.
    if (head.size() + line.size() > kMaxOverviewLine)
      fault("the server sent an overlong head for " + command);
    head.append(line);
    // article_of_head splits the text at this newline.
    head += '\n';
  });
  each(article_of_head(number, head));
  return true;
}

}  // namespace artpull
