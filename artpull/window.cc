#include "artpull/window.h"

#include <algorithm>

namespace artpull {
namespace {

using Duration = net::Clock::duration;

// How far above the fastest answer a round's fastest may be and still count
// as near it: an eighth, as slow start's delay check has it, and never less
// than the jitter that a busy machine adds on its own.
constexpr Duration kLeastMargin = std::chrono::milliseconds(4);
// A round whose fastest answer took this many times the fastest ever (and
// the margin) waited as long in a queue as on the way: the window shrinks.
constexpr int kSlowFactor = 2;

Duration margin(Duration fastest) {
  return std::max<Duration>(fastest / 8, kLeastMargin);
}

// The round that a window of answers closes decides the next size.
void judge_round(Window& w) {
  const Duration fastest = *w.fastest;
  const Duration seen = *w.round_fastest;
  if (seen <= fastest + margin(fastest)) {
    w.size = std::min(w.size * 2, w.most);
  } else if (seen > kSlowFactor * fastest + margin(fastest)) {
    // What the server sends in the fastest time at the pace seen: what
    // keeps it busy without a queue.
    const auto keeps_busy = static_cast<std::uint64_t>(static_cast<double>(w.size) *
                                                       static_cast<double>(fastest.count()) /
                                                       static_cast<double>(seen.count()));
    w.size = std::max(keeps_busy, w.least);
  }
  w.round_from = Window::kNoRound;
  w.flights_to_pass = 1;
  w.round_answers = 0;
  w.round_fastest.reset();
}

}  // namespace

Window start_window(const WindowStart& start) {
  Window w;
  w.use = start.use;
  if (start.use == WindowUse::kFixed) {
    w.size = start.size;
    return w;
  }
  const std::uint64_t wanted = std::max<std::uint64_t>(start.wanted, 1);
  w.most = std::min<std::uint64_t>(start.most, wanted);
  w.size = std::min<std::uint64_t>(start.size, w.most);
  w.least = w.size;
  return w;
}

void note_flight(Window& w, const Window::Flight& flight) {
  const std::uint64_t first = flight.first;
  if (w.use == WindowUse::kFixed || first >= flight.end) return;
  while (!w.flights.empty() && w.flights.back().end > first) {
    if (w.flights.back().first >= first) {
      w.flights.pop_back();
    } else {
      w.flights.back().end = first;
    }
  }
  w.flights.push_back(flight);
  if (w.round_from != Window::kNoRound) return;
  if (w.flights_to_pass > 0) {
    --w.flights_to_pass;
  } else {
    w.round_from = first;
  }
}

void note_answer(Window& w, const Answer& answer) {
  if (w.use == WindowUse::kFixed) return;
  const std::uint64_t index = answer.index;
  while (!w.flights.empty() && w.flights.front().end <= index) w.flights.pop_front();
  if (w.flights.empty() || w.flights.front().first > index) return;
  const Duration took = answer.read - w.flights.front().sent;
  w.fastest = w.fastest ? std::min(*w.fastest, took) : took;
  if (index < w.round_from) return;
  w.round_fastest = w.round_fastest ? std::min(*w.round_fastest, took) : took;
  if (++w.round_answers >= w.size) judge_round(w);
}

}  // namespace artpull
