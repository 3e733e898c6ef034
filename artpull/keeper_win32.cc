// Windows has no keeper yet: every call connects on its own.
#include "artpull/keeper.h"

namespace artpull::keeper {

Place::~Place() = default;

void find_place(Place&) {}

bool join(const Place&, net::Conn&, const std::string&, net::Clock::time_point) {
  return false;
}

bool hand_over(const Place&, net::Conn&, const std::string&, const std::string&, const Terms&) {
  return false;
}

}  // namespace artpull::keeper
