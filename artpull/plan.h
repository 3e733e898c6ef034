// What of the group to fetch: GROUP, with the first requests sent ahead of
// its answer, and the numbers that exist, from LISTGROUP where the server
// has it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "artpull/job.h"
#include "artpull/session.h"

namespace artpull {

// The requests sent with GROUP: ARTICLE for the numbers after the mark,
// which are what a group that has anything new holds first; or, where rules
// apply to the group, the overview from the mark on instead, so that no
// article goes out before the rules have seen it.
struct Ahead {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::optional<std::string> overview;
};
Ahead requests_ahead(const Job& job, const std::optional<std::uint64_t>& mark);

// One flight: the capabilities when still due, GROUP, and the requests
// ahead; then the answers in their order, up to GROUP's.
Plan select_group(Job& job, Session& s, const std::optional<std::uint64_t>& mark,
                  const Ahead& ahead);
void report_renumbered(const Job& job, const std::optional<std::uint64_t>& mark,
                       std::uint64_t high);

// The article numbers to ask for: all of a range, or those the server
// lists as there.
struct Numbers {
  std::uint64_t first = 0;
  std::uint64_t range = 0;
  bool listed = false;
  std::vector<std::uint64_t> list;
  std::uint64_t count() const { return listed ? list.size() : range; }
  std::uint64_t at(std::uint64_t i) const { return listed ? list[i] : first + i; }
};
Numbers all_of(std::uint64_t first, std::uint64_t last);
// LISTGROUP for the range when the server has it: asked now, its answer
// read by read_listing after those already due. False when not asked.
bool ask_listing(Job& job, Session& s, std::uint64_t first, std::uint64_t last);
Numbers read_listing(Job& job, Session& s, std::uint64_t first, std::uint64_t last);
Numbers wanted_numbers(Job& job, Session& s, std::uint64_t first, std::uint64_t last);

// The answers still due for requests sent after one that was refused.
void drain(Session& s, std::uint64_t answers);
void drain_ahead(Session& s, const Ahead& ahead);

}  // namespace artpull
