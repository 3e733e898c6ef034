/*
 * Turns the program's input texts into checked values and works out which article numbers to
 * fetch. The parsers report malformed text through an empty optional rather than a fault, and
 * share small helpers for lower case, whole numbers and blank-separated words. Settings come from
 * one constant table, which read_settings hands to env::read together with the lookup function. A
 * mark read by parse_group_line has the form plan() takes; the mark plan() gives back can be
 * written out again with format_group_line. No state is kept between calls.
 */
#include "artpull/parse.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "artpull/connection_settings.h"

namespace artpull {
namespace {

constexpr std::string_view kNoMarkYet = "new";
constexpr std::string_view kTlsScheme = "nntps://";
constexpr std::string_view kPlainScheme = "nntp://";

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char above 0x7F can have; hence
  // the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The whole text has to be one decimal number that fits T: "12x" stops before the end, and too
// large a value sets ec, so both give nothing. The check of the first character turns away empty
// text and signs.
template <typename T>
std::optional<T> number(std::string_view s) {
  T value{};
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The words are views into `s`, which must outlive them. Runs of blanks give no empty words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_blank(s[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && !is_blank(s[end])) ++end;
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace

std::optional<net::Endpoint> parse_server(std::string_view text) {
  std::string s = lower(text);
  net::Endpoint e;
  // The default port comes first, the scheme may replace it, and a port written out in the text
  // overrides both.
  e.port = kNntpPort;
  std::string_view rest = s;
  if (rest.starts_with(kTlsScheme)) {
    e.tls = true;
    e.port = kNntpsPort;
    rest.remove_prefix(kTlsScheme.size());
  } else if (rest.starts_with(kPlainScheme)) {
    rest.remove_prefix(kPlainScheme.size());
  }
  // An empty `port` means that none was given, which is why "host:" is refused below instead of
  // falling back to the default.
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:563", close is 4, the host is "::1" and what follows is ":563". The brackets are
    // dropped from the host.
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }))
      return std::nullopt;
  } else {
    // An IPv6 address without brackets fails here: "fe80::1" splits into host "fe80" and port
    // ":1", which is no number, and "::1" leaves the host empty.
    std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return std::nullopt;
  }
  if (!port.empty()) {
    // Read as unsigned and checked before the cast, because 65536 would turn into 0 in 16 bits.
    auto p = number<unsigned>(port);
    if (!p || *p == 0 || *p > 65535) return std::nullopt;
    e.port = static_cast<std::uint16_t>(*p);
  }
  // `host` is a view into the local lower-case copy, so the result needs a string of its own.
  e.host = std::string(host);
  return e;
}

bool valid_group(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    // As unsigned, bytes above 0x7F count as printable, so a name in UTF-8 passes; blanks, control
    // characters and DEL do not.
    unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7F;
  });
}

std::optional<GroupLine> parse_group_line(std::string_view line) {
  std::vector<std::string_view> w = words(line);
  GroupLine g;
  // "new GROUP" is a group without a mark yet, written so that its last
  // word, which the drivers pass, is the whole group name.
  if (w.size() == 2 && w[0] != kNoMarkYet) {
    g.mark = number<std::uint64_t>(w[0]);
    if (!g.mark) return std::nullopt;
  } else if (w.size() != 1 && w.size() != 2) {
    return std::nullopt;
  }
  if (!valid_group(w.back())) return std::nullopt;
  g.group = std::string(w.back());
  return g;
}

std::string format_group_line(std::uint64_t mark, std::string_view group) {
  return std::to_string(mark) + " " + std::string(group) + text::kLineEnd;
}

bool parked_group_line(std::string_view line) {
  std::vector<std::string_view> w = words(line);
  return !w.empty() && (w.front().starts_with('#') || w.back().starts_with('#'));
}

namespace {

constexpr std::uint64_t kMaxWindow = 1000;

// A window that is set stays fixed; unset, it grows from its default.
constexpr env::Row<Settings> window_row() {
  env::Row<Settings> row = env::count_row<&Settings::window>(
      {.name = "ARTPULL_WINDOW",
       .must_be = "a number from 1 to 1000",
       .usage = "ARTICLE (or HEAD) requests in flight, 1 to 1000; unset,\n"
                "the window starts at 64 and grows to the link"},
      {.low = 1, .high = kMaxWindow});
  // The number alone cannot show whether the variable was set, since 64 may be given by hand or be
  // the default, so this setter records that as well.
  row.set = [](Settings& s, const env::Value& v) {
    s.window = static_cast<unsigned>(std::get<std::uint64_t>(v));
    s.window_use = WindowUse::kFixed;
  };
  return row;
}

// The third value, kWhereMarksAreOurs, has no word: it is what Settings starts with when the
// variable is unset.
constexpr env::Word kSyncWords[] = {
    {"1", SyncArticles::kAlways},
    {"0", SyncArticles::kNever},
};

// The defaults named in the usage texts are written by hand; they have to change along with the
// initializers in Settings.
constexpr env::Row<Settings> kSettingRows[] = {
    env::count_row<&Settings::new_max>(
        {.name = "ARTPULL_NEW_MAX",
         .must_be = "a whole number of articles",
         .usage = "articles taken from a group never fetched (default 100)"},
        {}),
    kTimeoutRow<Settings>,
    kConnectTimeoutRow<Settings>,
    window_row(),
    env::count_row<&Settings::window_max>(
        {.name = "ARTPULL_WINDOW_MAX",
         .must_be = "a number from 1 to 1000",
         .usage = "ARTICLE (or HEAD) requests in flight at most when\n"
                  "ARTPULL_WINDOW is unset and the window grows to the\n"
                  "link, 1 to 1000 (default 512)"},
        {.low = 1, .high = kMaxWindow}),
    kNetrcRow<Settings>,
    kCaFileRow<Settings>,
    kTlsRow<Settings>,
    kPlainAuthRow<Settings>,
    env::count_row<&Settings::max_article>(
        {.name = "ARTPULL_MAX_ARTICLE",
         .must_be = "a whole number of bytes (0: no limit)",
         .usage = "bytes; larger articles are skipped (default 0: no limit)"},
        {}),
    env::word_row<&Settings::sync>(
        {.name = "ARTPULL_SYNC",
         .must_be = "1 or 0 (unset: 1 unless a driver's run keeps the marks)",
         .usage = "1: force the articles to disk before the mark moves;\n"
                  "0: never (unsafe on a power cut); default 1 unless a\n"
                  "driver's run, which keeps the marks, started this call"},
        kSyncWords),
    env::count_row<&Settings::keep>({.name = "ARTPULL_KEEP",
                                     .must_be = "a number of seconds from 0 (no keeper) to 3600",
                                     .usage = "seconds a keeper holds the connection for the next\n"
                                              "call (default 5; 0: no keeper)"},
                                    {.high = kMaxKeep}),
    env::path_row<&Settings::rules>(
        {.name = "ARTPULL_RULES",
         .usage = "rules file: caps and filters per group (default none)"}),
    env::path_row<&Settings::kill_log>({.name = "ARTPULL_KILL_LOG",
                                        .usage = "file a line per killed article is appended to\n"
                                                 "(default none; its name needs an extension)"}),
};

}  // namespace

std::span<const env::Row<Settings>> setting_rows() {
  return kSettingRows;
}

std::optional<Settings> read_settings(const std::function<const char*(const char*)>& get,
                                      std::string& message) {
  return env::read(setting_rows(), get, message);
}

namespace {

// Tokens of a netrc text; a double-quoted token may hold blanks and
// backslash escapes.
struct NetrcTokens {
  std::string_view text;
  std::size_t pos = 0;

  // Empty only at the end of the text; a quoted empty token comes back as an empty string.
  std::optional<std::string> next() {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos >= text.size()) return std::nullopt;
    std::string tok;
    if (text[pos] == '"') {
      ++pos;
      while (pos < text.size() && text[pos] != '"') {
        // The backslash is dropped and the character after it taken as it is, even a quote or a
        // blank. A backslash that ends the text stays in the token.
        if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        tok += text[pos++];
      }
      // If the closing quote is absent, pos ends up one past the end, which both the size test
      // above and the find in skip_macro can take.
      ++pos;
      return tok;
    }
    while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) {
      if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
      tok += text[pos++];
    }
    return tok;
  }

  // A macro definition runs to the next empty line.
  void skip_macro() {
    // Without an empty line the macro takes up the rest of the text.
    std::size_t end = text.find("\n\n", pos);
    pos = end == std::string_view::npos ? text.size() : end + 2;
  }
};

}  // namespace

std::optional<Login> netrc_login(std::string_view text, std::string_view host) {
  NetrcTokens t{text};
  const std::string want = lower(host);
  bool in_match = false, in_entry = false;
  Login found;
  while (auto tok = t.next()) {
    if (*tok == "machine" || *tok == "default") {
      // The first entry that matches decides, even if it holds no login, so a "default" placed
      // before a machine's entry hides that entry.
      if (in_match) break;
      in_entry = true;
      if (*tok == "default") {
        in_match = true;
      } else {
        auto name = t.next();
        in_match = name && lower(*name) == want;
      }
      found = Login{};
    } else if (*tok == "macdef") {
      // The macro's name, then its body: words in the body such as "machine" must not be read as
      // keywords.
      t.next();
      t.skip_macro();
    } else if (*tok == "login" || *tok == "password" || *tok == "account") {
      // The value is taken before the entry is checked, so that a password spelled "machine" in
      // another host's entry does not start a new one. An account's value is read and dropped.
      auto v = t.next();
      if (!in_entry || !in_match || !v) continue;
      if (*tok == "login") found.user = *v;
      if (*tok == "password") found.password = *v;
    }
  }
  // A login without a password is returned with the password empty; a password without a login
  // counts as no entry.
  if (in_match && !found.user.empty()) return found;
  return std::nullopt;
}

Plan plan(std::optional<std::uint64_t> mark, std::uint64_t low, std::uint64_t high,
          std::uint64_t count, std::uint64_t new_max) {
  Plan p;
  const bool empty = count == 0 || high < low;
  if (mark && *mark > high) {
    p.renumbered = true;
    // From here on the old mark plays no part: with mark 900 and high 40, the newest articles up
    // to 40 are taken.
    mark.reset();
  }
  if (mark) {
    p.mark_after = std::max(*mark, high);
    // Returning early leaves first at 1 and last at 0, so count() is 0.
    if (empty || *mark >= high) return p;
    // Articles between the mark and low are gone from the server: mark 500, low 650 and high 700
    // give 650 to 700. The mark is below high here, so adding 1 cannot overflow.
    p.first = std::max(*mark + 1, low);
  } else {
    p.mark_after = high;
    // With new_max 0 nothing is fetched, yet mark_after is already high, so the group can start
    // from its present end.
    if (empty || new_max == 0) return p;
    // High 1000 and new_max 100 give 901 to 1000, exactly 100 numbers. The comparison keeps the
    // unsigned subtraction from wrapping: with high 50 the start is 1, or low if that is larger.
    p.first = std::max(low, high >= new_max ? high - new_max + 1 : 1);
  }
  p.last = high;
  return p;
}

}  // namespace artpull
