// The overview of a range of articles as the server gives it: OVER (RFC
// 3977 8.3), XOVER (RFC 2980) where it has no OVER, or the head of each
// article (HEAD) where it has neither.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "artpull/rules.h"
#include "artpull/session.h"

namespace artpull {

enum class OverviewVia { kOver, kXover, kHead };

// "OVER first-last", or "OVER first-" to the newest article.
std::string overview_request(OverviewVia via, std::uint64_t first,
                             std::optional<std::uint64_t> last);

// "number TAB Subject TAB From TAB Date TAB Message-ID TAB References TAB
// Bytes TAB Lines", then fields of the form "Name: value" (Xref).
std::optional<rules::Article> overview_line(std::string_view line);
// The fields of an article's head, its continuation lines unfolded.
rules::Article article_of_head(std::uint64_t number, std::string_view head);

using EachArticle = std::function<void(const rules::Article&)>;

enum class Listing {
  kListed,     // each line of the answer went to `each`
  kNone,       // nothing in the range
  kNotServed,  // the server does not know or serve the command
  kLoginFirst  // 480
};
// The answer to an OVER or XOVER already sent.
Listing read_overview(Session& s, const std::string& command, const EachArticle& each);

// The answer to a HEAD already sent for `number`: false when the article
// is not there.
bool read_head(Session& s, std::uint64_t number, const EachArticle& each);

}  // namespace artpull
