// How many ARTICLE requests a pull keeps in flight. A window that was set
// stays as it is. Otherwise it starts at the default and doubles, once per
// window of answers, while the time from sending a request to reading its
// answer stays near the least seen: the link still carries more than it is
// given. When that time rises, the extra requests only wait in a queue (on
// the way, at the server, or in the socket for this side to read them), so
// the window stops growing; when it takes twice the least, the window
// shrinks to what the server keeps busy at the pace seen. The window never
// goes above its cap, which bounds what waits in the buffers, nor above the
// articles wanted, nor on a shrink below where it started.
//
// Only arithmetic on the times it is given: the pull reads the clock.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>

#include "artpull/net.h"
#include "artpull/parse.h"

namespace artpull {

struct Window {
  // A number of requests sent together, numbered by the pull's count of
  // requests, from `first` to before `end`.
  struct Flight {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    net::Clock::time_point sent;
  };
  static constexpr std::uint64_t kNoRound = std::numeric_limits<std::uint64_t>::max();

  std::uint64_t size = 0;  // requests in flight now
  WindowUse use = WindowUse::kFixed;
  std::uint64_t least = 0;                      // a shrink stops here
  std::uint64_t most = 0;                       // growth stops here
  std::deque<Flight> flights;                   // those with answers still to come
  std::optional<net::Clock::duration> fastest;  // of every answer so far
  // A round: the answers to the requests sent from `round_from` on, one
  // window of them, judged by the fastest among them. The pull's first
  // flight finds nothing ahead of it on the way, and the first after a
  // change goes out behind what the old size sent: a round starts with the
  // flight after either.
  std::uint64_t round_from = kNoRound;
  int flights_to_pass = 1;
  std::uint64_t round_answers = 0;
  std::optional<net::Clock::duration> round_fastest;
};

struct WindowStart {
  unsigned size;  // the set window, or the default to grow from
  unsigned most;  // the cap of a growing window
  WindowUse use;
  std::uint64_t wanted;  // the articles of the pull
};
Window start_window(const WindowStart& start);

// The flight went out. Requests sent again (after a login the server asked
// for) take their new time.
void note_flight(Window& w, const Window::Flight& flight);
// The answer to request `index` was read at `read`; a window's worth of
// them may change the size. An answer to a request that went out before the
// pull (with GROUP) has no time to measure.
struct Answer {
  std::uint64_t index = 0;
  net::Clock::time_point read;
};
void note_answer(Window& w, const Answer& answer);

}  // namespace artpull
