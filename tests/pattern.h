// Article bodies that the fake fetcher writes and the tests expect back.
// Shared by both so a body can be checked byte for byte without storing it.
#pragma once

#include <cstdint>
#include <string>

namespace fake {

// Deterministic bytes for an article of `size` bytes named `name`. Every byte
// value occurs (CR, LF, NUL and Ctrl-Z included), so any translation shows.
inline std::string pattern_bytes(const std::string& name, std::uint64_t size) {
  std::uint64_t x = 1469598103934665603ull;
  for (unsigned char c : name) x = (x ^ c) * 1099511628211ull;
  x |= 1;
  std::string out;
  out.resize(size);
  for (std::uint64_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

inline std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// False on a malformed text (odd length or a non-hex digit).
inline bool from_hex(const std::string& hex, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

}  // namespace fake
