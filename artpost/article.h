// What an article file must be before any of it goes to a server, the
// Message-ID that makes every retry the same article, and its wire form.
// Pure text work: nothing here touches a file or the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace artpost {

// The fields a server needs from the poster; without any one of them the
// article is refused by every server, so it is never sent.
struct Checked {
  std::string message_id;  // empty: the article has none yet
};

// Why the article cannot be sent, in words for NAME.why; nothing when it
// can. On success `out` says what was found.
std::optional<std::string> check_article(std::string_view bytes, Checked& out);

// A Message-ID as it may stand in a command: <left@right>, printable, no
// blank, no second angle bracket.
bool valid_message_id(std::string_view id);

// A domain for the right-hand side of a Message-ID: letters, digits,
// hyphens and dots, no empty label.
bool valid_domain(std::string_view domain);

// "<32 hex digits of `random`@domain>".
std::string new_message_id(std::string_view random, std::string_view domain);

// The article with a Message-ID header line added at the end of its header
// block, in the line end its header uses. The article must have passed
// check_article without an ID.
std::string with_message_id(std::string_view bytes, std::string_view id);

// The article as it goes on the wire after the go-ahead: CR LF line ends,
// every line that begins with a dot doubled, the terminating dot line.
std::string wire_form(std::string_view bytes);

}  // namespace artpost
