// The rules file and what it decides of one article.
#include "artpull/rules.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/text_rules.h"

namespace artpull::rules {
namespace {

constexpr std::string_view kKinds = "max, kill, keep, bytes, lines, older or crossposts";
constexpr std::string_view kFieldList =
    "Subject, From, Date, Message-ID, References, Bytes, Lines or Xref";
constexpr std::array<std::string_view, kFields> kFieldNames = {
    "subject", "from", "date", "message-id", "references", "bytes", "lines", "xref"};
// Far enough back for any news there is, and no overflow in seconds.
constexpr std::uint64_t kMaxDays = 1'000'000;
constexpr std::int64_t kDay = 24 * 3600;

// Built by appending: GCC 12 warns of a false overlap in "literal" + string
// at -O2.
std::string quoted(std::string_view s) {
  std::string q = "\"";
  q += text::shown_safely(s);
  q += '"';
  return q;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The next word of `rest`, which moves past it.
std::string_view next_word(std::string_view& rest) {
  rest = trimmed(rest);
  std::size_t end = 0;
  while (end < rest.size() && !is_blank(rest[end])) ++end;
  std::string_view w = rest.substr(0, end);
  rest.remove_prefix(end);
  rest = trimmed(rest);
  return w;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::uint64_t> whole_number(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Kind> kind_named(std::string_view w) {
  const std::string k = lower(w);
  if (k == "max") return Kind::kMax;
  if (k == "kill") return Kind::kKill;
  if (k == "keep") return Kind::kKeep;
  if (k == "bytes") return Kind::kBytes;
  if (k == "lines") return Kind::kLines;
  if (k == "older") return Kind::kOlder;
  if (k == "crossposts") return Kind::kCrossposts;
  return std::nullopt;
}

std::optional<Field> field_named(std::string_view w) {
  if (w.ends_with(':')) w.remove_suffix(1);
  const std::string f = lower(w);
  for (std::size_t i = 0; i < kFields; ++i)
    if (kFieldNames[i] == f) return static_cast<Field>(i);
  return std::nullopt;
}

// `*` any run of characters, `?` any one.
bool glob(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0, star = std::string_view::npos, resume = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::vector<std::string_view> elements(std::string_view pattern) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t comma = pattern.find(',');
    out.push_back(pattern.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    pattern.remove_prefix(comma + 1);
  }
}

// The numeric limit of a rule: the one word after its kind.
std::optional<std::string> parse_limit(Rule& r, std::string_view rest, std::string_view kind) {
  std::string_view w = next_word(rest);
  auto n = whole_number(w);
  if (!n || !rest.empty())
    return std::string(kind) + " needs one whole number: " + std::string(kind) + " N";
  if (r.kind == Kind::kOlder && *n > kMaxDays)
    return "older takes at most " + std::to_string(kMaxDays) + " days";
  r.limit = *n;
  return std::nullopt;
}

// FIELD /ERE/ or FIELD /ERE/c: the expression runs from the first slash to
// the last one, so that it may hold slashes itself.
std::optional<std::string> parse_match(Rule& r, std::string_view rest, std::string_view kind) {
  const std::string usage = std::string(kind) + " FIELD /ERE/";
  std::string_view name = next_word(rest);
  if (name.empty() || rest.empty())
    return std::string(kind) + " needs a field and an expression: " + usage;
  auto f = field_named(name);
  if (!f) return quoted(name) + " is no overview field (" + std::string(kFieldList) + ")";
  r.field = *f;
  LetterCase letters = LetterCase::kIgnored;
  if (rest.ends_with("/c")) {
    letters = LetterCase::kCounts;
    rest.remove_suffix(1);
  }
  if (rest.size() < 2 || rest.front() != '/' || rest.back() != '/')
    return "the expression stands between slashes: " + usage +
           ", or /ERE/c for one in which the letter case counts";
  const std::string expression(rest.substr(1, rest.size() - 2));
  if (expression.empty()) return "an empty expression matches every article";
  std::string why;
  auto rx = Regex::compile(expression, letters, why);
  if (!rx) return "the expression /" + text::shown_safely(expression) + "/ is wrong: " + why;
  r.regex = std::move(rx);
  return std::nullopt;
}

// The rule of one line that holds one; the words of what is wrong.
std::optional<std::string> parse_rule(Rule& r, std::string_view line) {
  std::string_view rest = line;
  r.pattern = std::string(next_word(rest));
  if (auto why = wildmat_error(r.pattern)) return "the group pattern " + *why;
  std::string_view kind_word = next_word(rest);
  if (kind_word.empty())
    return "a group pattern without a rule after it (" + std::string(kKinds) + ")";
  auto kind = kind_named(kind_word);
  if (!kind) return quoted(kind_word) + " is no rule (" + std::string(kKinds) + ")";
  r.kind = *kind;
  const std::string k = lower(kind_word);
  if (r.kind == Kind::kKill || r.kind == Kind::kKeep) return parse_match(r, rest, k);
  return parse_limit(r, rest, k);
}

std::optional<std::uint64_t> field_number(const Article& a, Field f) {
  const auto& v = a[f];
  if (!v) return std::nullopt;
  return whole_number(trimmed(*v));
}

int month_of(std::string_view w) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string m = lower(w.substr(0, 3));
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (w.size() >= 3 && kMonths[i] == m) return static_cast<int>(i) + 1;
  return 0;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The zone's offset east of UTC in seconds; obsolete names as RFC 5322 4.3
// has them, anything else as UTC.
std::int64_t zone_offset(std::string_view z) {
  if ((z.size() == 5) && (z[0] == '+' || z[0] == '-')) {
    auto hhmm = whole_number(z.substr(1));
    if (!hhmm) return 0;
    const std::int64_t s = static_cast<std::int64_t>(*hhmm / 100 * 3600 + *hhmm % 100 * 60);
    return z[0] == '-' ? -s : s;
  }
  const std::string n = lower(z);
  if (n == "edt") return -4 * 3600;
  if (n == "est" || n == "cdt") return -5 * 3600;
  if (n == "cst" || n == "mdt") return -6 * 3600;
  if (n == "mst" || n == "pdt") return -7 * 3600;
  if (n == "pst") return -8 * 3600;
  return 0;
}

}  // namespace

std::optional<std::string> wildmat_error(std::string_view pattern) {
  if (pattern.empty()) return std::string("is empty");
  for (std::string_view e : elements(pattern)) {
    if (e.starts_with('!')) e.remove_prefix(1);
    if (e.empty()) return quoted(pattern) + " has an empty part";
    for (char c : e) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (c == '!' || c == '[' || c == ']' || c == '\\' || u <= 0x20 || u == 0x7F)
        return quoted(pattern) +
               " holds a character a wildmat here does not take (only * ? , and ! at the "
               "start of a part have a meaning; [ ] \\ are reserved)";
    }
  }
  return std::nullopt;
}

bool wildmat(std::string_view pattern, std::string_view name) {
  const std::vector<std::string_view> parts = elements(pattern);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    std::string_view e = *it;
    const bool excluded = e.starts_with('!');
    if (excluded) e.remove_prefix(1);
    if (glob(e, name)) return !excluded;
  }
  return false;
}

std::optional<std::vector<Rule>> parse(std::string_view text, std::string& error) {
  std::vector<Rule> rules;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t lf = text.find('\n');
    std::string_view line = trimmed(text.substr(0, lf));
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.empty() || line.starts_with('#')) continue;
    Rule r;
    r.line = number;
    r.text = std::string(line);
    if (auto why = parse_rule(r, line)) {
      error = "line " + std::to_string(number) + ": " + *why;
      return std::nullopt;
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

ForGroup for_group(const std::vector<Rule>& rules, std::string_view group) {
  ForGroup g;
  auto first = [](const Rule*& slot, const Rule& r) {
    if (!slot) slot = &r;
  };
  for (const Rule& r : rules) {
    if (!wildmat(r.pattern, group)) continue;
    switch (r.kind) {
      case Kind::kMax:
        first(g.max, r);
        break;
      case Kind::kBytes:
        first(g.bytes, r);
        break;
      case Kind::kLines:
        first(g.lines, r);
        break;
      case Kind::kOlder:
        first(g.older, r);
        break;
      case Kind::kCrossposts:
        first(g.crossposts, r);
        break;
      case Kind::kKill:
        g.kills.push_back(&r);
        break;
      case Kind::kKeep:
        g.keeps.push_back(&r);
        break;
    }
  }
  return g;
}

std::optional<std::uint64_t> groups_posted_to(const Article& a) {
  if (const auto& xref = a[Field::kXref]) {
    std::string_view rest = *xref;
    next_word(rest);  // the server's name
    std::uint64_t n = 0;
    for (std::string_view w = next_word(rest); !w.empty(); w = next_word(rest))
      if (w.find(':') != std::string_view::npos) ++n;
    if (n > 0) return n;
  }
  if (!a.newsgroups) return std::nullopt;
  std::uint64_t n = 0;
  for (std::string_view g : elements(*a.newsgroups))
    if (!trimmed(g).empty()) ++n;
  if (n == 0) return std::nullopt;
  return n;
}

std::optional<std::int64_t> date_seconds(std::string_view date) {
  date = date.substr(0, date.find('('));  // a comment, such as "(UTC)"
  std::vector<std::string_view> w;
  std::string_view rest = date;
  for (;;) {
    while (!rest.empty() && (is_blank(rest.front()) || rest.front() == ',')) rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end]) && rest[end] != ',') ++end;
    w.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  std::size_t i = 0;
  if (i < w.size() && std::isalpha(static_cast<unsigned char>(w[i][0]))) ++i;  // the day's name
  if (w.size() < i + 4) return std::nullopt;
  auto day = whole_number(w[i]);
  const int month = month_of(w[i + 1]);
  auto year = whole_number(w[i + 2]);
  if (!day || *day < 1 || *day > 31 || month == 0 || !year || *year > 9999) return std::nullopt;
  std::uint64_t y = *year;
  if (w[i + 2].size() <= 2)
    y += y < 50 ? 2000 : 1900;
  else if (w[i + 2].size() == 3)
    y += 1900;
  std::string_view clock = w[i + 3];
  std::uint64_t hms[3] = {0, 0, 0};
  for (int k = 0; k < 3 && !clock.empty(); ++k) {
    std::size_t colon = clock.find(':');
    auto v = whole_number(clock.substr(0, colon));
    if (!v || *v > 60) return std::nullopt;
    hms[k] = *v;
    clock.remove_prefix(colon == std::string_view::npos ? clock.size() : colon + 1);
  }
  const std::int64_t zone = w.size() > i + 4 ? zone_offset(w[i + 4]) : 0;
  return days_from_civil(static_cast<std::int64_t>(y), static_cast<unsigned>(month),
                         static_cast<unsigned>(*day)) *
             kDay +
         static_cast<std::int64_t>(hms[0] * 3600 + hms[1] * 60 + hms[2]) - zone;
}

const Rule* killer(const ForGroup& rules, const Article& a,
                   std::chrono::system_clock::time_point now) {
  auto matches = [&](const Rule* r) {
    const auto& v = a[r->field];
    return v && r->regex->found_in(*v);
  };
  if (std::any_of(rules.keeps.begin(), rules.keeps.end(), matches)) return nullptr;
  // Of all that kill it, the rule that comes first in the file.
  const Rule* by = nullptr;
  auto consider = [&](const Rule* r) {
    if (!by || r->line < by->line) by = r;
  };
  for (const Rule* r : rules.kills)
    if (matches(r)) consider(r);
  if (rules.bytes) {
    if (auto n = field_number(a, Field::kBytes); n && *n > rules.bytes->limit)
      consider(rules.bytes);
  }
  if (rules.lines) {
    if (auto n = field_number(a, Field::kLines); n && *n > rules.lines->limit)
      consider(rules.lines);
  }
  if (rules.older && a[Field::kDate]) {
    const std::int64_t at =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (auto d = date_seconds(*a[Field::kDate]);
        d && at - *d > static_cast<std::int64_t>(rules.older->limit) * kDay)
      consider(rules.older);
  }
  if (rules.crossposts) {
    if (auto n = groups_posted_to(a); n && *n > rules.crossposts->limit) consider(rules.crossposts);
  }
  return by;
}

}  // namespace artpull::rules
