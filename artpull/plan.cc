// The group's selection over the wire.
#include "artpull/plan.h"

#include <algorithm>

#include "artpull/choose.h"
#include "artpull/login.h"
#include "common/text_rules.h"

namespace artpull {
namespace {

// ARTICLE requests that go out with GROUP, before its answer says whether
// anything is new. Enough that a few new articles cost no extra round trip,
// few enough that a quiet group costs the server little.
constexpr std::uint64_t kFirstFlight = 8;

}  // namespace

void report_renumbered(const Job& job, const std::optional<std::uint64_t>& mark,
                       std::uint64_t high) {
  std::fprintf(job.err,
               "%s: the server's newest article is %llu, below the mark %llu: the "
               "group was renumbered, and is taken as a new one\n",
               job.speaker().c_str(), static_cast<unsigned long long>(high),
               static_cast<unsigned long long>(*mark));
}

Ahead requests_ahead(const Job& job, const std::optional<std::uint64_t>& mark) {
  if (!mark || *mark >= kMaxArticleNumber) return {};
  if (job.rules.any()) {
    const OverviewVia via = overview_via(job);
    if (via == OverviewVia::kHead) return {};
    return {.first = *mark + 1, .count = 0, .overview = overview_request(via, *mark + 1, {})};
  }
  return {.first = *mark + 1,
          .count = std::min(
              {std::uint64_t{job.settings.window}, kFirstFlight, kMaxArticleNumber - *mark}),
          .overview = {}};
}

Plan select_group(Job& job, Session& s, const std::optional<std::uint64_t>& mark,
                  const Ahead& ahead) {
  const std::string command = "GROUP " + job.group;
  for (;;) {
    const bool with_caps = job.server.caps_due;
    if (with_caps) s.queue("CAPABILITIES");
    s.queue(command);
    for (std::uint64_t i = 0; i < ahead.count; ++i)
      s.queue("ARTICLE " + std::to_string(ahead.first + i));
    if (ahead.overview) s.queue(*ahead.overview);
    if (with_caps) {
      job.server.caps = read_capabilities(s);
      job.server.caps_due = false;
    }
    s.doing = " (after GROUP)";
    std::string reply = s.read_reply();
    int code = code_of(reply);
    if (code == 480) {
      drain_ahead(s, ahead);
      authenticate(s, job.settings, job.where.host);
      // The capabilities of a server can change with the login.
      job.server.caps_due = job.server.caps.known;
      continue;
    }
    if (asks_for_reader_mode(code) && !job.server.reader_mode_asked) {
      drain_ahead(s, ahead);
      enter_reader_mode(s, job.dial(), job.server);
      continue;
    }
    if (code == 411) fault("the server has no group " + job.group);
    if (code != 211) unexpected(command, reply);
    // The count is an estimate, but it must be a number like the others.
    auto count = field(reply, 0), low = field(reply, 1), high = field(reply, 2);
    if (!count || !low || !high)
      fault("malformed answer to " + command +
            " (numbers are at most 2^63-1): " + text::shown_safely(reply));
    return plan(mark, *low, *high, *count, job.settings.new_max);
  }
}

Numbers all_of(std::uint64_t first, std::uint64_t last) {
  return {
      .first = first, .range = first <= last ? last - first + 1 : 0, .listed = false, .list = {}};
}

// LISTGROUP with a range (RFC 3977 6.1.2) names the articles that exist, so
// that a sparse or renumbered group costs one command instead of one per
// number. It is asked now and its answer read after those already due.
bool ask_listing(Job& job, Session& s, std::uint64_t first, std::uint64_t last) {
  if (!job.server.caps.reader || first > last) return false;
  s.queue("LISTGROUP " + job.group + " " + std::to_string(first) + "-" + std::to_string(last));
  return true;
}

Numbers read_listing(Job& job, Session& s, std::uint64_t first, std::uint64_t last) {
  Numbers n = all_of(first, last);
  const std::string command =
      "LISTGROUP " + job.group + " " + std::to_string(first) + "-" + std::to_string(last);
  s.doing = " (after LISTGROUP)";
  std::string reply = s.read_reply();
  if (code_of(reply) != 211) return n;  // the number walk does as well, only slower
  std::vector<std::uint64_t> list;
  s.read_block_lines(kMaxReplyLine, [&](std::string_view line) {
    auto v = article_number(line);
    if (!v || *v < first || *v > last || list.size() >= n.range)
      fault("the server listed " + text::shown_safely(line) + " for " + command);
    list.push_back(*v);
  });
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  n.listed = true;
  n.list = std::move(list);
  return n;
}

Numbers wanted_numbers(Job& job, Session& s, std::uint64_t first, std::uint64_t last) {
  if (!ask_listing(job, s, first, last)) return all_of(first, last);
  return read_listing(job, s, first, last);
}

// 220 to 222 bring an article or part of it, 224 an overview.
void drain(Session& s, std::uint64_t answers) {
  for (std::uint64_t i = 0; i < answers; ++i) {
    int code = code_of(s.read_reply());
    if ((code >= 220 && code <= 222) || code == 224) s.read_block([](const char*, std::size_t) {});
  }
}

void drain_ahead(Session& s, const Ahead& ahead) {
  drain(s, ahead.count + (ahead.overview ? 1 : 0));
}

}  // namespace artpull
