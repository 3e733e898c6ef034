// The rules' expressions through std::regex, where the system has no
// regcomp. The grammar is POSIX extended; the polynomial executor of
// libstdc++ walks the text breadth first, where the default one recurses
// once per character and runs out of stack on a long header (a field of
// 200 KB at a stack of 1 MB, measured).
// GCC 12 warns of a std::function member "maybe uninitialized" inside the
// library's own automaton when it inlines it; the warning is about
// libstdc++, not this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "artpull/regex.h"

namespace artpull {

struct Regex::Impl {
  std::regex compiled;
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::~Regex() = default;

std::unique_ptr<Regex> Regex::compile(const std::string& pattern, LetterCase letters,
                                      std::string& error) {
  auto flags = std::regex::extended | std::regex::nosubs | std::regex_constants::__polynomial;
  if (letters == LetterCase::kIgnored) flags |= std::regex::icase;
  try {
    return std::unique_ptr<Regex>(
        new Regex(std::make_unique<Impl>(Impl{std::regex(pattern, flags)})));
  } catch (const std::regex_error& e) {
    error = e.what();
    return nullptr;
  }
}

bool Regex::found_in(std::string_view text) const {
  return std::regex_search(text.begin(), text.end(), impl_->compiled);
}

}  // namespace artpull

#pragma GCC diagnostic pop
