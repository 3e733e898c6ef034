// The texts the fetcher reads and writes: the server argument, the group
// line, the settings, the netrc file; and which article numbers to fetch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "artpull/net.h"
#include "artpull/settings_table.h"
#include "common/text_rules.h"

namespace artpull {

inline constexpr std::uint16_t kNntpPort = 119;
inline constexpr std::uint16_t kNntpsPort = 563;

// "host", "host:port", "[v6]:port", "nntp://..." or "nntps://..." (TLS), in
// any letter case. Empty when the text is none of these.
std::optional<net::Endpoint> parse_server(std::string_view text);

// A group name as it may go into a command: printable, no blank.
bool valid_group(std::string_view name);

// The group line is "[MARK] GROUP": MARK the number of the last article
// fetched; a line with the group alone, or "new GROUP", belongs to a group
// never fetched.
struct GroupLine {
  std::optional<std::uint64_t> mark;
  std::string group;
};
std::optional<GroupLine> parse_group_line(std::string_view line);
std::string format_group_line(std::uint64_t mark, std::string_view group);
// A line that starts with '#', or whose group word does ("#comp.dead",
// "500 #comp.dead"): a comment or a parked group, left as it is.
bool parked_group_line(std::string_view line);

using text::first_line;

// RFC 3977 article numbers run from 1 to 2^63-1; anything above is not a
// number a server may send.
inline constexpr std::uint64_t kMaxArticleNumber = (std::uint64_t{1} << 63) - 1;

// When the articles are forced to disk before the mark (ARTPULL_SYNC).
enum class SyncArticles {
  kWhereMarksAreOurs,  // unset: unless a driver's run keeps the marks
  kAlways,             // 1
  kNever,              // 0
};

// STARTTLS on a connection that did not start with TLS.
enum class TlsUse {
  kRequire,  // no TLS offered: nothing is fetched
  kTry,      // TLS when the server offers it
  kOff,      // never asked for
};

// Whether a login may go over a connection without TLS to another machine.
enum class PlainAuth { kRefused, kAllowed };

// Whether the ARTICLE requests in flight stay at ARTPULL_WINDOW.
enum class WindowUse {
  kGrowing,  // unset: from the default up to ARTPULL_WINDOW_MAX, as the link takes them
  kFixed,    // set
};

struct Settings {
  std::uint64_t new_max = 100;  // articles taken from a group never fetched
  std::chrono::milliseconds timeout{60'000};
  std::chrono::milliseconds connect_timeout{15'000};
  unsigned window = 64;  // ARTICLE requests in flight, or where a growing window starts
  WindowUse window_use = WindowUse::kGrowing;
  unsigned window_max = 512;  // what a growing window reaches at most
  std::string netrc;          // empty: ~/.netrc
  std::string ca_file;        // trusted besides the system's store
  // Articles forced to disk before each replacement of the exchange file
  // that moves the mark past them: a power cut then never leaves a mark
  // ahead of articles it took back. One syncfs costs a journal commit, a
  // sync of each article one each (measured on ext4: 16 ms against 840 ms
  // for 500 articles). A driver's run keeps its marks in its own list,
  // which moves only once the batch holds the articles, so there the
  // exchange file's mark is no promise and the sync buys nothing; a syncfs
  // also waits for everything else written to the file system meanwhile.
  SyncArticles sync = SyncArticles::kWhereMarksAreOurs;
  TlsUse tls = TlsUse::kTry;
  PlainAuth plain_auth = PlainAuth::kRefused;
  std::uint64_t max_article = 0;  // bytes; 0: no limit
  // How long a keeper holds the server connection idle for the next call;
  // 0: no keeper, every call connects on its own.
  std::chrono::seconds keep{5};
  std::string rules;     // the rules file; empty: none
  std::string kill_log;  // where each killed article is named; empty: nowhere
};
inline constexpr std::uint64_t kMaxKeep = 3600;
// A row per variable, in the usage's order, which is also the order they are
// read in: of two wrong ones, the first is named.
std::span<const env::Row<Settings>> setting_rows();
// From the environment (`get` returns null for an unset name); the message
// names the setting that is wrong.
std::optional<Settings> read_settings(const std::function<const char*(const char*)>& get,
                                      std::string& message);

struct Login {
  std::string user;
  std::string password;
};
// The entry for `host` (or the default entry) of a netrc-style text.
std::optional<Login> netrc_login(std::string_view text, std::string_view host);

// The article numbers to ask for, from `first` to `last` (none when first >
// last), and the mark to keep when the whole range is done. A server whose
// newest article is below the mark has renumbered the group, which is then
// taken like a group never fetched.
struct Plan {
  std::uint64_t first = 1;
  std::uint64_t last = 0;
  std::uint64_t mark_after = 0;
  bool renumbered = false;
  std::uint64_t count() const { return first <= last ? last - first + 1 : 0; }
};
Plan plan(std::optional<std::uint64_t> mark, std::uint64_t low, std::uint64_t high,
          std::uint64_t count, std::uint64_t new_max);

}  // namespace artpull
