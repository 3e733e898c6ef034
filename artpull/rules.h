// What a user wants of each group, from the rules file (ARTPULL_RULES): caps
// on the articles taken per run, and filters that kill an article by its
// overview before it is fetched. One rule a line:
//
//   PATTERN max N               at most the newest N articles per run
//   PATTERN kill FIELD /ERE/    killed where the field matches
//   PATTERN keep FIELD /ERE/    kept where the field matches, whatever kills it
//   PATTERN bytes N             killed above N bytes
//   PATTERN lines N             killed above N lines
//   PATTERN older DAYS          killed when dated more than DAYS days ago
//   PATTERN crossposts N        killed when posted to more than N groups
//
// PATTERN is a wildmat as servers take them; "/ERE/c" lets the letter case
// count.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artpull/regex.h"

namespace artpull::rules {

// The fields of an overview line (RFC 3977 8.4), in their order there.
enum class Field { kSubject, kFrom, kDate, kMessageId, kReferences, kBytes, kLines, kXref };
inline constexpr std::size_t kFields = 8;

enum class Kind { kMax, kKill, kKeep, kBytes, kLines, kOlder, kCrossposts };

struct Rule {
  std::size_t line = 0;  // in the rules file, from 1
  std::string text;      // as written, for the kill log
  std::string pattern;
  Kind kind = Kind::kMax;
  std::uint64_t limit = 0;        // max, bytes, lines, older, crossposts
  Field field = Field::kSubject;  // kill, keep
  std::shared_ptr<const Regex> regex;
};

// The rules in the file's order; empty with `error` naming the line when
// the text is not a rules file.
std::optional<std::vector<Rule>> parse(std::string_view text, std::string& error);

// A group name against a wildmat (RFC 3977 4.2): patterns separated by
// commas, '*' and '?' as wildcards, '!' before a pattern to exclude what it
// matches; the rightmost pattern that matches decides.
bool wildmat(std::string_view pattern, std::string_view name);
// A wildmat as the rules file may hold it; the words of what is wrong.
std::optional<std::string> wildmat_error(std::string_view pattern);

// An article as its overview (or its head) describes it; a field the
// server did not give is empty.
struct Article {
  std::uint64_t number = 0;
  std::array<std::optional<std::string>, kFields> fields;
  std::optional<std::string> newsgroups;  // where the server gave it
  const std::optional<std::string>& operator[](Field f) const {
    return fields[static_cast<std::size_t>(f)];
  }
};

// The rules that apply to one group: of max, bytes, lines, older and
// crossposts the first line whose pattern matches; every kill and keep
// line whose pattern matches.
struct ForGroup {
  const Rule* max = nullptr;
  const Rule* bytes = nullptr;
  const Rule* lines = nullptr;
  const Rule* older = nullptr;
  const Rule* crossposts = nullptr;
  std::vector<const Rule*> kills;
  std::vector<const Rule*> keeps;
  // Whether anything is decided from the overview.
  bool filters() const { return bytes || lines || older || crossposts || !kills.empty(); }
  bool any() const { return max || filters(); }
};
ForGroup for_group(const std::vector<Rule>& rules, std::string_view group);

// The rule that kills the article, or null when it is wanted. A limit on a
// field the server did not give, or gave in a form not understood, kills
// nothing: only what is known is held against an article.
const Rule* killer(const ForGroup& rules, const Article& a,
                   std::chrono::system_clock::time_point now);

// The seconds since the epoch of an RFC 5322 date ("Tue, 3 Mar 2026
// 10:00:00 +0100", the day name and the seconds optional, obsolete zone
// names too).
std::optional<std::int64_t> date_seconds(std::string_view date);
// The groups an article was posted to: the entries of its Xref after the
// server's name, else the names of its Newsgroups.
std::optional<std::uint64_t> groups_posted_to(const Article& a);

}  // namespace artpull::rules
