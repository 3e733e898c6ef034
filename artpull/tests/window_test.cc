// The window of ARTICLE requests in flight, driven by made-up times: a pull
// as fetch.cc runs it (topped up at half a window, the answers read in
// order) over a modelled link with a round trip and a least time between two
// answers, which the server or the line cannot go below.
#include "artpull/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

using artpull::start_window;
using artpull::Window;
using artpull::WindowUse;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using Duration = artpull::net::Clock::duration;
using Time = artpull::net::Clock::time_point;

namespace {

struct Link {
  Duration round_trip;
  Duration between_answers;  // the server's or the line's pace
};

constexpr Link kFast{.round_trip = milliseconds(50), .between_answers = microseconds(10)};
// 100 answers on the way fill it.
constexpr Link kNarrow{.round_trip = milliseconds(50), .between_answers = microseconds(500)};
// 10 answers on the way fill it.
constexpr Link kSlow{.round_trip = milliseconds(50), .between_answers = milliseconds(5)};
constexpr Duration kClientPerAnswer = microseconds(5);

struct Seen {
  std::vector<std::uint64_t> sizes;  // the window after each answer
  std::uint64_t most_in_flight = 0;
  Duration took{};  // until the last answer was read
  std::uint64_t biggest() const { return *std::max_element(sizes.begin(), sizes.end()); }
  std::uint64_t last() const { return sizes.back(); }
};

// `total` requests, the first `ahead` of them sent before the pull; the
// link may change with the request's index.
Seen drive(Window& w, std::uint64_t total, const std::function<Link(std::uint64_t)>& link_at,
           std::uint64_t ahead = 0) {
  const Time t0{};
  std::vector<Duration> sent(total, Duration::zero());
  Duration now{}, server_sent{}, read{};
  std::uint64_t next_send = ahead, next_take = 0;
  Seen seen;
  while (next_take < total) {
    if (next_send - next_take <= w.size / 2) {
      const std::uint64_t first = next_send;
      while (next_send < total && next_send - next_take < w.size) sent[next_send++] = now;
      artpull::note_flight(w, {.first = first, .end = next_send, .sent = t0 + now});
    }
    seen.most_in_flight = std::max(seen.most_in_flight, next_send - next_take);
    const Link link = link_at(next_take);
    const Duration one_way = link.round_trip / 2;
    server_sent = std::max(sent[next_take] + one_way, server_sent + link.between_answers);
    read = std::max(server_sent + one_way, read + kClientPerAnswer);
    now = read;
    artpull::note_answer(w, {.index = next_take, .read = t0 + now});
    ++next_take;
    seen.sizes.push_back(w.size);
  }
  seen.took = now;
  return seen;
}

Seen drive_over(Window& w, std::uint64_t total, Link link) {
  return drive(w, total, [link](std::uint64_t) { return link; });
}

Window growing(std::uint64_t wanted, unsigned most = 512) {
  return start_window({.size = 64, .most = most, .use = WindowUse::kGrowing, .wanted = wanted});
}

// Where the link's pace rather than the window bounds the pull.
enum class Bound { kWindow, kLink };

struct GrowCase {
  const char* name;
  Link link;
  unsigned most;
  std::uint64_t wanted;
  std::uint64_t biggest_at_least, biggest_at_most;  // the largest window reached
  Bound bound;
};

void PrintTo(const GrowCase& c, std::ostream* os) {
  *os << c.name;
}

class Grows : public ::testing::TestWithParam<GrowCase> {};

// Whatever the link, the requests in flight never exceed the window, the
// cap or the articles wanted, and the window never falls below its start;
// where the link is the bound, it is kept busy.
TEST_P(Grows, ToWhatTheLinkCarriesWithinTheCapAndTheArticlesWanted) {
  const GrowCase& c = GetParam();
  Window w = growing(c.wanted, c.most);
  const Seen seen = drive_over(w, c.wanted, c.link);
  EXPECT_GE(seen.biggest(), c.biggest_at_least);
  EXPECT_LE(seen.biggest(), c.biggest_at_most);
  EXPECT_LE(seen.most_in_flight, std::min<std::uint64_t>(c.most, c.wanted));
  EXPECT_GE(*std::min_element(seen.sizes.begin(), seen.sizes.end()),
            std::min<std::uint64_t>({64, c.most, c.wanted}));
  if (c.bound == Bound::kLink) {
    EXPECT_LE(seen.took, c.link.between_answers * static_cast<long>(c.wanted) * 11 / 10);
  }
}

using enum Bound;
const GrowCase kGrowCases[] = {
    {"FastLinkUpToTheCap", kFast, 512, 5000, 512, 512, kWindow},
    {"FastLinkUpToASmallerCap", kFast, 200, 5000, 200, 200, kWindow},
    {"CapBelowTheStart", kFast, 16, 5000, 16, 16, kWindow},
    {"FewerWantedThanTheStart", kFast, 512, 40, 40, 40, kWindow},
    // Once half the window, where it is topped up, fills the link, the
    // answers queue: the doubling stops there, far below the cap.
    {"NarrowLinkStopsGrowing", kNarrow, 1000, 5000, 200, 256, kLink},
    {"SlowServerNeverGrows", kSlow, 512, 2000, 64, 64, kLink},
};
INSTANTIATE_TEST_SUITE_P(Window, Grows, ::testing::ValuesIn(kGrowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that slows down in the middle of a pull gets back to the
// window it started with, no lower; one that speeds up again is grown to.
TEST(Window, ShrinksWhenTheAnswersSlowDownAndGrowsAgain) {
  Window w = growing(20000);
  const Seen seen =
      drive(w, 20000, [](std::uint64_t i) { return i < 3000 || i >= 6000 ? kFast : kSlow; });
  EXPECT_EQ(seen.sizes[2999], 512u);
  EXPECT_EQ(seen.sizes[5999], 64u);
  EXPECT_EQ(*std::min_element(seen.sizes.begin(), seen.sizes.end()), 64u);
  EXPECT_EQ(seen.last(), 512u);
}

TEST(Window, ASetWindowStaysAsItIs) {
  for (unsigned size : {1u, 7u, 64u, 1000u}) {
    for (Link link : {kFast, kSlow}) {
      Window w =
          start_window({.size = size, .most = 512, .use = WindowUse::kFixed, .wanted = 3000});
      const Seen seen = drive_over(w, 3000, link);
      EXPECT_EQ(seen.biggest(), size);
      EXPECT_EQ(seen.last(), size);
      EXPECT_EQ(seen.most_in_flight, size);
    }
  }
}

// Requests sent again after a login have their answers timed from the new
// sending, and those that went out with GROUP, before the pull, are not
// timed at all: neither may pass for the speed of the link.
TEST(Window, TimesOnlyFromWhenTheRequestLastWentOut) {
  const Time t0{};
  Window w = growing(5000);
  artpull::note_flight(w, {.first = 0, .end = 100, .sent = t0});
  artpull::note_answer(w, {.index = 0, .read = t0 + milliseconds(50)});
  // The server asks for a login; the requests after the first go out
  // again a second later, and their answers come as fast as the first.
  const Duration again = std::chrono::seconds(1);
  artpull::note_flight(w, {.first = 1, .end = 100, .sent = t0 + again});
  for (std::uint64_t i = 1; i <= 64; ++i)
    artpull::note_answer(
        w, {.index = i, .read = t0 + again + milliseconds(50) + microseconds(10 * i)});
  EXPECT_EQ(w.size, 128u);

  // Eight requests went out a round trip before the pull, and their
  // answers are there as soon as it starts: timed from the pull's first
  // flight, they would set a fastest time that no answer can come near.
  Window ahead = growing(5000);
  const Seen seen = drive(
      ahead, 5000,
      [](std::uint64_t i) {
        return i < 8 ? Link{.round_trip = {}, .between_answers = microseconds(1)} : kFast;
      },
      8);
  EXPECT_EQ(seen.last(), 512u);
}

}  // namespace
