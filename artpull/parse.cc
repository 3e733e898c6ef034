#include "artpull/parse.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

namespace artpull {
namespace {

constexpr std::string_view kNoMarkYet = "new";
constexpr std::string_view kTlsScheme = "nntps://";
constexpr std::string_view kPlainScheme = "nntp://";
constexpr std::uint64_t kMaxWindow = 1000;
constexpr double kMaxTimeoutSeconds = 24 * 3600;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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

// Seconds, with a fraction if wanted.
std::optional<std::chrono::milliseconds> seconds_setting(std::string_view v) {
  double seconds = 0;
  auto [end, ec] =
      std::from_chars(v.data(), v.data() + v.size(), seconds, std::chars_format::fixed);
  if (ec != std::errc() || end != v.data() + v.size() || !(seconds > 0) ||
      seconds > kMaxTimeoutSeconds)
    return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

}  // namespace

std::optional<net::Endpoint> parse_server(std::string_view text) {
  std::string s = lower(text);
  net::Endpoint e;
  e.port = kNntpPort;
  std::string_view rest = s;
  if (rest.starts_with(kTlsScheme)) {
    e.tls = true;
    e.port = kNntpsPort;
    rest.remove_prefix(kTlsScheme.size());
  } else if (rest.starts_with(kPlainScheme)) {
    rest.remove_prefix(kPlainScheme.size());
  }
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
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
    std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return std::nullopt;
  }
  if (!port.empty()) {
    auto p = number<unsigned>(port);
    if (!p || *p == 0 || *p > 65535) return std::nullopt;
    e.port = static_cast<std::uint16_t>(*p);
  }
  e.host = std::string(host);
  return e;
}

bool valid_group(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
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

std::optional<Settings> read_settings(const std::function<const char*(const char*)>& get,
                                      std::string& message) {
  Settings s;
  auto value = [&](const char* name) -> std::optional<std::string_view> {
    const char* v = get(name);
    if (!v || !*v) return std::nullopt;
    return std::string_view(v);
  };
  if (auto v = value("ARTPULL_NEW_MAX")) {
    auto n = number<std::uint64_t>(*v);
    if (!n) {
      message = "ARTPULL_NEW_MAX must be a whole number of articles";
      return std::nullopt;
    }
    s.new_max = *n;
  }
  if (auto v = value("ARTPULL_WINDOW")) {
    auto n = number<std::uint64_t>(*v);
    if (!n || *n == 0 || *n > kMaxWindow) {
      message = "ARTPULL_WINDOW must be a number from 1 to " + std::to_string(kMaxWindow);
      return std::nullopt;
    }
    s.window = static_cast<unsigned>(*n);
  }
  if (auto v = value("ARTPULL_TIMEOUT")) {
    auto t = seconds_setting(*v);
    if (!t) {
      message = "ARTPULL_TIMEOUT must be a number of seconds above 0 and at most one day";
      return std::nullopt;
    }
    s.timeout = *t;
  }
  if (auto v = value("ARTPULL_SYNC")) {
    if (*v != "0" && *v != "1") {
      message = "ARTPULL_SYNC must be 1 or 0 (unset: 1 unless a driver's run keeps the marks)";
      return std::nullopt;
    }
    s.sync = *v == "1" ? SyncArticles::kAlways : SyncArticles::kNever;
  }
  if (auto v = value("ARTPULL_CONNECT_TIMEOUT")) {
    auto t = seconds_setting(*v);
    if (!t) {
      message = "ARTPULL_CONNECT_TIMEOUT must be a number of seconds above 0 and at most one day";
      return std::nullopt;
    }
    s.connect_timeout = *t;
  }
  if (auto v = value("ARTPULL_TLS")) {
    if (*v == "require")
      s.tls = TlsUse::kRequire;
    else if (*v == "try")
      s.tls = TlsUse::kTry;
    else if (*v == "off")
      s.tls = TlsUse::kOff;
    else {
      message = "ARTPULL_TLS must be require, try (the default) or off";
      return std::nullopt;
    }
  }
  if (auto v = value("ARTPULL_PLAIN_AUTH")) {
    if (*v != "0" && *v != "1") {
      message = "ARTPULL_PLAIN_AUTH must be 0 (the default) or 1";
      return std::nullopt;
    }
    s.plain_auth = *v == "1" ? PlainAuth::kAllowed : PlainAuth::kRefused;
  }
  if (auto v = value("ARTPULL_MAX_ARTICLE")) {
    auto n = number<std::uint64_t>(*v);
    if (!n) {
      message = "ARTPULL_MAX_ARTICLE must be a whole number of bytes (0: no limit)";
      return std::nullopt;
    }
    s.max_article = *n;
  }
  if (auto v = value("ARTPULL_KEEP")) {
    auto n = number<std::uint64_t>(*v);
    if (!n || *n > kMaxKeep) {
      message = "ARTPULL_KEEP must be a number of seconds from 0 (no keeper) to " +
                std::to_string(kMaxKeep);
      return std::nullopt;
    }
    s.keep = std::chrono::seconds(*n);
  }
  if (auto v = value("ARTPULL_NETRC")) s.netrc = std::string(*v);
  if (auto v = value("ARTPULL_CAFILE")) s.ca_file = std::string(*v);
  if (auto v = value("ARTPULL_RULES")) s.rules = std::string(*v);
  if (auto v = value("ARTPULL_KILL_LOG")) s.kill_log = std::string(*v);
  return s;
}

namespace {

// Tokens of a netrc text; a double-quoted token may hold blanks and
// backslash escapes.
struct NetrcTokens {
  std::string_view text;
  std::size_t pos = 0;

  std::optional<std::string> next() {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos >= text.size()) return std::nullopt;
    std::string tok;
    if (text[pos] == '"') {
      ++pos;
      while (pos < text.size() && text[pos] != '"') {
        if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        tok += text[pos++];
      }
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
      t.next();
      t.skip_macro();
    } else if (*tok == "login" || *tok == "password" || *tok == "account") {
      auto v = t.next();
      if (!in_entry || !in_match || !v) continue;
      if (*tok == "login") found.user = *v;
      if (*tok == "password") found.password = *v;
    }
  }
  if (in_match && !found.user.empty()) return found;
  return std::nullopt;
}

Plan plan(std::optional<std::uint64_t> mark, std::uint64_t low, std::uint64_t high,
          std::uint64_t count, std::uint64_t new_max) {
  Plan p;
  const bool empty = count == 0 || high < low;
  if (mark && *mark > high) {
    p.renumbered = true;
    mark.reset();
  }
  if (mark) {
    p.mark_after = std::max(*mark, high);
    if (empty || *mark >= high) return p;
    p.first = std::max(*mark + 1, low);
  } else {
    p.mark_after = high;
    if (empty || new_max == 0) return p;
    p.first = std::max(low, high >= new_max ? high - new_max + 1 : 1);
  }
  p.last = high;
  return p;
}

}  // namespace artpull
