// The Windows layer's certificate check and its words for system errors.
#pragma once

#include <winsock2.h>
// After winsock2.h:
#include <wincrypt.h>
#include <windows.h>

#include <string>

namespace artpull::net {

// A Windows error code in the system's words, with its number.
std::string error_text(DWORD code);

// Throws a Fault naming why `server` (null: none shown) is not to be trusted
// for `host`, with the certificates of `extra_ca_pem` beside the system's
// roots; frees `server`.
void check_certificate(const CERT_CONTEXT* server, const std::string& host,
                       const std::string& extra_ca_pem);

}  // namespace artpull::net
