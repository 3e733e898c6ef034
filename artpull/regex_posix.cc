// The rules' expressions through regcomp(3): REG_NOSUB, for only whether
// they match counts.
#include <regex.h>

#include "artpull/regex.h"

namespace artpull {

struct Regex::Impl {
  regex_t compiled{};
  bool made = false;  // a failed regcomp leaves nothing to free
  ~Impl() {
    if (made) ::regfree(&compiled);
  }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::~Regex() = default;

std::unique_ptr<Regex> Regex::compile(const std::string& pattern, LetterCase letters,
                                      std::string& error) {
  auto impl = std::make_unique<Impl>();
  const int flags = REG_EXTENDED | REG_NOSUB | (letters == LetterCase::kIgnored ? REG_ICASE : 0);
  if (int rc = ::regcomp(&impl->compiled, pattern.c_str(), flags)) {
    char said[256];
    ::regerror(rc, &impl->compiled, said, sizeof said);
    error = said;
    return nullptr;
  }
  impl->made = true;
  return std::unique_ptr<Regex>(new Regex(std::move(impl)));
}

bool Regex::found_in(std::string_view text) const {
  const std::string subject(text);
  return ::regexec(&impl_->compiled, subject.c_str(), 0, nullptr, 0) == 0;
}

}  // namespace artpull
