// What a server's answer means for the article it is about. The one table
// of the program: every reply code that moves a file, or leaves it, is
// decided here.
#pragma once

#include <string_view>

namespace artpost {

enum class Command { kPost, kIhave };

// Where an answer leaves the article.
enum class Outcome {
  kGoAhead,    // 340 or 335: the article goes out now
  kSent,       // 240 or 235: to sent/
  kDuplicate,  // the server has the article already: to sent/, and said so
  kRejected,   // refused for good: to rejected/ with the answer in NAME.why
  kLater,      // temporary: the file stays for the next run
  kLogin,      // 480: log in and ask again
};

// The answer to POST or to IHAVE <id>.
Outcome answer_to_offer(Command command, std::string_view reply);
// The answer after the article's terminating line.
Outcome answer_to_article(Command command, std::string_view reply);

// The reply's code, -1 when it does not begin with three digits and a
// blank (or end there).
int code_of(std::string_view reply);

}  // namespace artpost
