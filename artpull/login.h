// The login a server asks for (AUTHINFO USER/PASS, RFC 4643), from the
// user's netrc, and only where no one on the way can read it.
#pragma once

#include <string>

#include "artpull/parse.h"
#include "artpull/session.h"

namespace artpull {

// Logs in after a 480; throws a Fault when no login can or may be sent, or
// the server refuses it.
void authenticate(Session& s, const Settings& settings, const std::string& host);

// The login a connection to the server would use, when one is set; the
// password is no part of it.
std::string login_name(const Settings& settings, const std::string& host);

}  // namespace artpull
