// Where rules apply to a group, the articles to fetch are chosen from the
// overview: each judged by the rules, the newest within the group's cap
// taken, the rest passed by the mark unfetched.
#pragma once

#include <optional>
#include <vector>

#include "artpull/job.h"
#include "artpull/overview.h"
#include "artpull/plan.h"
#include "artpull/session.h"

namespace artpull {

// How the overview is asked for now: OVER, unless the server has said it
// has none, then XOVER, then the head of each article.
OverviewVia overview_via(const Job& job);

// What the rules make of the plan's articles: the numbers to fetch, and
// those the mark passes unfetched, by number.
struct Choice {
  Numbers wanted;
  std::vector<Passed> passed;
};
// Reads the overview asked for ahead of GROUP's answer where it covers the
// plan, else asks for it now.
Choice choose(Job& job, Session& s, const std::optional<std::uint64_t>& mark, const Plan& p,
              const Ahead& ahead);

}  // namespace artpull
