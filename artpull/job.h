// One call's fetch of its group: what it was asked, what it knows of the
// server, and how far it has come.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "artpull/net.h"
#include "artpull/opening.h"
#include "artpull/overview.h"
#include "artpull/parse.h"
#include "artpull/rules.h"
#include "common/text_rules.h"

namespace artpull {

// The count shown on a terminal while a group is fetched.
struct Progress {
  std::FILE* to = nullptr;  // null: not a terminal, nothing shown
  std::string group;
  net::Clock::time_point shown{};
  bool dirty = false;
};

// An article the mark passes unfetched: killed by a rule, or older than the
// group's cap lets in.
struct Passed {
  std::uint64_t number = 0;
  const rules::Rule* rule = nullptr;
  std::string message_id;
};

struct State {
  std::optional<std::uint64_t> mark;   // everything up to it is on disk or does not exist
  std::optional<std::uint64_t> saved;  // the mark the exchange file holds
  std::uint64_t fetched = 0;
  std::uint64_t fetched_at_save = 0;
  net::Clock::time_point saved_at{};
  bool line_rewritten = false;     // the exchange file no longer holds the bytes read at start
  std::vector<Passed> passed;      // by number
  std::size_t passed_settled = 0;  // those the saved mark has passed
  std::uint64_t killed = 0;
  std::uint64_t capped = 0;
  std::string log_failure;  // the kill log could not be written
};

struct Job {
  const Settings& settings;
  bool sync_articles;  // before each new line in the exchange file
  const net::Endpoint& where;
  const std::string& group;
  std::FILE* err;
  std::string label;
  Progress progress;
  ServerFacts server;
  rules::ForGroup rules;                      // what of the rules file applies to the group
  std::chrono::system_clock::time_point now;  // for rules on the age of an article
  int kill_log = -1;
  // How the overview comes, once the server has refused OVER (or XOVER).
  std::optional<OverviewVia> overview_fallback;
  bool overview_told = false;  // how the overview comes, when not by OVER

  // What a notice of this call starts with.
  std::string speaker() const { return "artpull: " + label + " " + text::shown_safely(group); }
  Dial dial() const {
    return {.settings = settings, .where = where, .err = err, .speaker = speaker()};
  }
};

}  // namespace artpull
