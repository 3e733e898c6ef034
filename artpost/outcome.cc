#include "artpost/outcome.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace artpost {
namespace {

// A server that already has the article refuses it and says why in words:
// INN relays its feed side's "435 Duplicate" after 441, others write
// "duplicate" or "already have it".
bool says_duplicate(std::string_view reply) {
  std::string text(reply.substr(std::min<std::size_t>(reply.size(), 4)));
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view t = text;
  return t.starts_with("435") || t.find("duplicate") != std::string_view::npos ||
         t.find("already have") != std::string_view::npos;
}

// 400 (the service ends) and the 5xx of the session (unknown command,
// syntax, no permission here, encryption required) are a matter of this
// connection, not of the article: it waits for the next run.
Outcome session_trouble(int code) {
  return code == 480 ? Outcome::kLogin : Outcome::kLater;
}

}  // namespace

int code_of(std::string_view reply) {
  if (reply.size() < 3 || (reply.size() > 3 && reply[3] != ' ')) return -1;
  if (!std::all_of(reply.begin(), reply.begin() + 3,
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return -1;
  return (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
}

Outcome answer_to_offer(Command command, std::string_view reply) {
  const int code = code_of(reply);
  if (command == Command::kPost) {
    if (code == 340) return Outcome::kGoAhead;
    if (code == 440) return Outcome::kRejected;
    return session_trouble(code);
  }
  if (code == 335) return Outcome::kGoAhead;
  if (code == 435) return Outcome::kDuplicate;
  return session_trouble(code);
}

Outcome answer_to_article(Command command, std::string_view reply) {
  const int code = code_of(reply);
  if (command == Command::kPost) {
    if (code == 240) return Outcome::kSent;
    if (code == 441) return says_duplicate(reply) ? Outcome::kDuplicate : Outcome::kRejected;
    return Outcome::kLater;
  }
  if (code == 235) return Outcome::kSent;
  if (code == 437) return says_duplicate(reply) ? Outcome::kDuplicate : Outcome::kRejected;
  return Outcome::kLater;
}

}  // namespace artpost
