// The extended regular expressions of the rules file. POSIX systems match
// with the C library's regcomp, the same ERE that grep -E knows; Windows has
// none, and matches with std::regex's POSIX extended grammar instead.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace artpull {

enum class LetterCase { kIgnored, kCounts };

class Regex {
 public:
  // Empty, with the reason in `error`, when `pattern` is no valid ERE.
  static std::unique_ptr<Regex> compile(const std::string& pattern, LetterCase letters,
                                        std::string& error);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the expression matches anywhere in `text`.
  bool found_in(std::string_view text) const;

  struct Impl;

 private:
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace artpull
