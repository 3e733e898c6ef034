// One call's fetch of its group: what it was asked, what it knows of the
// server, and how far it has come.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "artpull/net.h"
#include "artpull/opening.h"
#include "artpull/parse.h"
#include "common/text_rules.h"

namespace artpull {

// The count shown on a terminal while a group is fetched.
struct Progress {
  std::FILE* to = nullptr;  // null: not a terminal, nothing shown
  std::string group;
  net::Clock::time_point shown{};
  bool dirty = false;
};

struct State {
  std::optional<std::uint64_t> mark;   // everything up to it is on disk or does not exist
  std::optional<std::uint64_t> saved;  // the mark the exchange file holds
  std::uint64_t fetched = 0;
  std::uint64_t fetched_at_save = 0;
  net::Clock::time_point saved_at{};
  bool line_rewritten = false;  // the exchange file no longer holds the bytes read at start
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

  // What a notice of this call starts with.
  std::string speaker() const { return "artpull: " + label + " " + text::shown_safely(group); }
  Dial dial() const {
    return {.settings = settings, .where = where, .err = err, .speaker = speaker()};
  }
};

}  // namespace artpull
