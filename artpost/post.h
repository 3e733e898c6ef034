// One run of the poster: `artpost SERVER [DIR]` sends every article waiting
// in DIR, each exactly once, and moves it to sent/ or rejected/ by what the
// server said; what failed for the moment stays for the next run.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "artpost/link.h"
#include "artpull/parse.h"

namespace artpost {

inline constexpr char kDefaultDir[] = "outgoing";

inline constexpr int kAllSent = 0;     // or nothing to send
inline constexpr int kNotAll = 1;      // some rejected or left for the next run
inline constexpr int kSetUpError = 2;  // usage, DIR, the lock, TLS or the login

struct PostSettings {
  artpull::Settings connection;  // the fetcher's: time-outs, TLS, netrc, CA file
  std::string domain;            // of new Message-IDs; empty: the host's name
  IhaveUse ihave = IhaveUse::kAuto;
};

// From the environment (`get` returns null for an unset name); the message
// names the setting that is wrong.
std::optional<PostSettings> read_post_settings(const std::function<const char*(const char*)>& get,
                                               std::string& message);

// Messages go to `err`.
int run(const std::vector<std::string>& args, const PostSettings& settings, std::FILE* err);

}  // namespace artpost
