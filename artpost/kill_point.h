// The points of an article's life at which the kill tests end the process
// by SIGKILL: in the test build (ARTPOST_KILL_POINTS), ARTPOST_KILL_AT=
// POINT:N kills it the N-th time it reaches POINT. Without it, nothing of
// this is left in the program.
#pragma once

namespace artpost::kill_point {

enum class Point {
  kIdWritten,  // the Message-ID is in the file, nothing sent yet
  kSending,    // half of the article is on the wire
  kAnswered,   // the server's answer is read, the file not yet moved
  kMoved,      // the file is in sent/ or rejected/, the directories not synced
};

#ifdef ARTPOST_KILL_POINTS
void reached(Point p);
#else
inline void reached(Point) {}
#endif

}  // namespace artpost::kill_point
