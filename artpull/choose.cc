// The overview of a plan, judged by the rules.
#include "artpull/choose.h"

#include <algorithm>

#include "artpull/login.h"
#include "artpull/window.h"

namespace artpull {
namespace {

const char* name_of(OverviewVia via) {
  return via == OverviewVia::kOver ? "OVER" : via == OverviewVia::kXover ? "XOVER" : "HEAD";
}

const char* how(OverviewVia via) {
  return via == OverviewVia::kXover ? "through XOVER" : "by the head of each (HEAD)";
}

// The server refused the way the overview was asked for: the next way, for
// the rest of the call.
void fall_back(Job& job, OverviewVia refused) {
  const OverviewVia next = refused == OverviewVia::kOver ? OverviewVia::kXover : OverviewVia::kHead;
  job.overview_fallback = next;
  job.overview_told = true;
  std::fprintf(job.err, "%s: the server does not serve %s; the rules see the articles %s\n",
               job.speaker().c_str(), name_of(refused), how(next));
}

// A server whose capabilities list no OVER is asked by XOVER from the
// start; said once too.
void tell_via(Job& job, OverviewVia via) {
  if (via == OverviewVia::kOver || job.overview_told) return;
  job.overview_told = true;
  std::fprintf(job.err, "%s: the server lists no OVER; the rules see the articles %s\n",
               job.speaker().c_str(), how(via));
}

// The articles of the plan through HEAD, pipelined as ARTICLE is, in a
// window that grows to the link the same way.
void heads(Job& job, Session& s, const Plan& p, const EachArticle& each) {
  const Numbers numbers = wanted_numbers(job, s, p.first, p.last);
  const std::uint64_t total = numbers.count();
  Window window = start_window({.size = job.settings.window,
                                .most = job.settings.window_max,
                                .use = job.settings.window_use,
                                .wanted = total});
  std::uint64_t next_send = 0;
  for (std::uint64_t next_take = 0; next_take < total; ++next_take) {
    if (next_send - next_take <= window.size / 2) {
      const std::uint64_t first = next_send;
      while (next_send < total && next_send - next_take < window.size)
        s.queue("HEAD " + std::to_string(numbers.at(next_send++)));
      s.send_pending();
      note_flight(window, {.first = first, .end = next_send, .sent = net::Clock::now()});
    }
    read_head(s, numbers.at(next_take), each);
    note_answer(window, {.index = next_take, .read = net::Clock::now()});
  }
}

// The overview of the plan's range into `each`, however the server gives
// it; `pending` is the request that went out ahead, when it covers the plan.
void overview_of(Job& job, Session& s, const std::optional<std::uint64_t>& mark, const Plan& p,
                 std::optional<std::string> pending, const EachArticle& each) {
  for (;;) {
    OverviewVia via = overview_via(job);
    if (pending) via = pending->starts_with("XOVER") ? OverviewVia::kXover : OverviewVia::kOver;
    tell_via(job, via);
    if (via == OverviewVia::kHead) {
      if (pending) drain(s, 1);
      return heads(job, s, p, each);
    }
    std::string command = pending ? *pending : overview_request(via, p.first, p.last);
    if (!pending) s.queue(command);
    pending.reset();
    switch (read_overview(s, command, each)) {
      case Listing::kListed:
      case Listing::kNone:
        return;
      case Listing::kNotServed:
        fall_back(job, via);
        break;
      case Listing::kLoginFirst:
        authenticate(s, job.settings, job.where.host);
        select_group(job, s, mark, Ahead{});
        break;
    }
  }
}

}  // namespace

OverviewVia overview_via(const Job& job) {
  if (job.overview_fallback) return *job.overview_fallback;
  // Capabilities still to come are asked in the same flight: OVER goes out
  // on the chance, and a refusal costs one round trip once.
  if (job.server.caps_due || job.server.caps.over) return OverviewVia::kOver;
  return OverviewVia::kXover;
}

Choice choose(Job& job, Session& s, const std::optional<std::uint64_t>& mark, const Plan& p,
              const Ahead& ahead) {
  Choice c;
  c.wanted.listed = true;
  const bool fits = ahead.overview && p.count() > 0 && ahead.first <= p.first;
  if (ahead.overview && !fits) drain(s, 1);
  if (p.count() == 0) return c;
  std::vector<std::uint64_t> kept;
  std::uint64_t seen = 0;
  overview_of(job, s, mark, p, fits ? ahead.overview : std::nullopt, [&](const rules::Article& a) {
    // An open range goes on to articles that came after GROUP's answer;
    // they are the next run's.
    if (a.number < p.first || a.number > p.last) return;
    if (++seen > p.count())
      fault("the server sent more overview lines than the range " + std::to_string(p.first) + "-" +
            std::to_string(p.last) + " has numbers");
    if (const rules::Rule* r = rules::killer(job.rules, a, job.now))
      c.passed.push_back(
          {.number = a.number, .rule = r, .message_id = a[rules::Field::kMessageId].value_or("")});
    else
      kept.push_back(a.number);
  });
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  if (job.rules.max && kept.size() > job.rules.max->limit) {
    const std::size_t over = kept.size() - job.rules.max->limit;
    for (std::size_t i = 0; i < over; ++i)
      c.passed.push_back({.number = kept[i], .rule = job.rules.max, .message_id = {}});
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(over));
  }
  std::sort(c.passed.begin(), c.passed.end(),
            [](const Passed& a, const Passed& b) { return a.number < b.number; });
  c.wanted.list = std::move(kept);
  return c;
}

}  // namespace artpull
