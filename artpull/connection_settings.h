// The settings of a connection to a news server, as rows that any program
// opening one lists in its own table: each row is a template of that
// program's settings struct, which has the fields of the names used here.
#pragma once

#include <cstdint>
#include <string>

#include "artpull/files.h"
#include "artpull/parse.h"
#include "artpull/settings_table.h"

namespace artpull {

inline constexpr std::uint64_t kMaxTimeoutSeconds = 24 * 3600;

inline constexpr env::Word kTlsWords[] = {
    {"require", TlsUse::kRequire},
    {"try", TlsUse::kTry},
    {"off", TlsUse::kOff},
};
inline constexpr env::Word kPlainAuthWords[] = {
    {"0", PlainAuth::kRefused},
    {"1", PlainAuth::kAllowed},
};

template <typename S>
inline constexpr env::Row<S> kTimeoutRow = env::seconds_row<&S::timeout>(
    {.name = "ARTPULL_TIMEOUT",
     .must_be = "a number of seconds above 0 and at most one day",
     .usage = "seconds for the TLS handshake and each wait (default 60)"},
    kMaxTimeoutSeconds);

template <typename S>
inline constexpr env::Row<S> kConnectTimeoutRow = env::seconds_row<&S::connect_timeout>(
    {.name = "ARTPULL_CONNECT_TIMEOUT",
     .must_be = "a number of seconds above 0 and at most one day",
     .usage = "seconds for the name look-up and connect (default 15)"},
    kMaxTimeoutSeconds);

template <typename S>
inline constexpr env::Row<S> kNetrcRow = env::path_row<&S::netrc>({.name = "ARTPULL_NETRC",
                                                                   .usage = files::kNetrcUsage});

template <typename S>
inline constexpr env::Row<S> kCaFileRow = env::path_row<&S::ca_file>(
    {.name = "ARTPULL_CAFILE", .usage = "extra trusted certificates for TLS"});

template <typename S>
inline constexpr env::Row<S> kTlsRow =
    env::word_row<&S::tls>({.name = "ARTPULL_TLS",
                            .must_be = "require, try (the default) or off",
                            .usage = "STARTTLS: try, require or off (default try)"},
                           kTlsWords);

template <typename S>
inline constexpr env::Row<S> kPlainAuthRow =
    env::word_row<&S::plain_auth>({.name = "ARTPULL_PLAIN_AUTH",
                                   .must_be = "0 (the default) or 1",
                                   .usage = "1: send a login without TLS to another machine too"},
                                  kPlainAuthWords);

// The files the settings name are where the user started the call: a run
// that moves into another directory, and a keeper that stands in none of
// the call's, must find the same ones, and calls from two directories that
// name "netrc" each name another file. 0, or why `failed` could not be
// named in full.
template <typename S>
int settle_setting_paths(S& settings, std::string& failed) {
  for (std::string* path : {&settings.netrc, &settings.ca_file}) {
    if (path->empty()) continue;
    if (int e = files::full_path(*path, *path)) {
      failed = *path;
      return e;
    }
  }
  return 0;
}

}  // namespace artpull
