// The articles markfetch serves: each one's bytes, told by group and number.
#pragma once

#include <string>

inline std::string markfetch_article(const std::string& group, unsigned long n) {
  std::string body = "Message-ID: <" + std::to_string(n) + "@" + group + ">\n\n";
  // Sizes that differ, some across a copy round.
  const std::size_t fill = (n * 2654435761u) % 12000;
  for (std::size_t i = 0; i < fill; ++i) body += static_cast<char>('a' + (n + i) % 26);
  return body + "\n";
}
