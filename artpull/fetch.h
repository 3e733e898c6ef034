// One run of the fetcher: `artpull SERVER GROUP` in the working directory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "artpull/parse.h"
#include "common/text_rules.h"

namespace artpull {

using text::kExchange;

inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;   // the fetch broke off; what was complete is kept
inline constexpr int kRefused = 2;  // nothing was tried: arguments, settings or group line

// Fetches the group's new articles into files of the working directory and
// leaves the advanced group line in the exchange file. Messages go to `err`.
int run(const std::vector<std::string>& args, const Settings& settings, std::FILE* err);

#ifdef _WIN32
// The hidden keeper mode: connects to `server` as a call would, says so
// through the event `ready`, and serves the user's later calls through
// that connection until idle.
int keep(const std::string& server, std::uintptr_t ready, const Settings& settings);
#endif

}  // namespace artpull
