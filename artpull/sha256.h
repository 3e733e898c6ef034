// SHA-256 of a string, with no library to load or set up: a call that only
// needs a name from it (a keeper's socket) stays as cheap as it can start.
#pragma once

#include <array>
#include <string_view>

namespace artpull {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view data);

}  // namespace artpull
