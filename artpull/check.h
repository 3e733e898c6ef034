// artpull --check SERVER: a session opened as a fetch opens it (TLS,
// STARTTLS, the login), and what was found said, without fetching.
#pragma once

#include <cstdio>
#include <string>

#include "artpull/parse.h"

namespace artpull {

// What was found goes to `out`, a failure to `err`. kDone when a fetch
// would work, kFailed when the session fails, kRefused for a server
// argument that is none.
int check(const std::string& server, const Settings& settings, std::FILE* out, std::FILE* err);

}  // namespace artpull
