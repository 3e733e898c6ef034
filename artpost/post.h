// One run of the poster: `artpost SERVER [DIR]` sends every article waiting
// in DIR, each exactly once, and moves it to sent/ or rejected/ by what the
// server said; what failed for the moment stays for the next run.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "artpost/link.h"
#include "artpull/parse.h"
#include "artpull/settings_table.h"

namespace artpost {

inline constexpr char kDefaultDir[] = "outgoing";

inline constexpr int kAllSent = 0;     // or nothing to send
inline constexpr int kNotAll = 1;      // some rejected or left for the next run
inline constexpr int kSetUpError = 2;  // usage, DIR, the lock, TLS or the login

// The connection's settings under the fetcher's names and rows
// (artpull/connection_settings.h), and the poster's own.
struct PostSettings {
  std::chrono::milliseconds timeout = artpull::Settings{}.timeout;
  std::chrono::milliseconds connect_timeout = artpull::Settings{}.connect_timeout;
  std::string netrc;    // empty: ~/.netrc
  std::string ca_file;  // trusted besides the system's store
  artpull::TlsUse tls = artpull::Settings{}.tls;
  artpull::PlainAuth plain_auth = artpull::Settings{}.plain_auth;
  std::string domain;  // of new Message-IDs; empty: the host's name
  IhaveUse ihave = IhaveUse::kAuto;

  // The fetcher's settings for the session: these, and no keeper.
  artpull::Settings connection() const;
};

std::span<const artpull::env::Row<PostSettings>> setting_rows();

// From the environment (`get` returns null for an unset name); the message
// names the setting that is wrong.
std::optional<PostSettings> read_post_settings(const artpull::env::Getter& get,
                                               std::string& message);

// Messages go to `err`.
int run(const std::vector<std::string>& args, const PostSettings& settings, std::FILE* err);

}  // namespace artpost
