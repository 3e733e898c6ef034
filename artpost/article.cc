/*
 * Walks an article's raw bytes line by line to judge them, give them an ID or put them in wire
 * form; line_at does the splitting for all of these. check_article runs three stages,
 * bytes_problem, read_header and fields_problem, and returns the first complaint. with_message_id
 * finds the end of the header again for itself and relies on that check having passed. Nothing is
 * kept between calls.
 */
#include "artpost/article.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace artpost {
namespace {

// Each of these must occur exactly once. Message-ID stands apart because an article may still lack
// one.
constexpr std::array<std::string_view, 3> kRequired = {"From", "Newsgroups", "Subject"};
constexpr std::string_view kMessageId = "Message-ID";

// One line of the file: its text without the line end, and where the next
// line begins.
struct Line {
  std::string_view text;
  std::size_t next = 0;
  // Read only by with_message_id, from the first line, to choose the line end of the line it adds.
  bool crlf = false;
};

// `pos` must not exceed the size, or substr throws. In "ab\r\ncd", position 0 gives "ab" with next
// 4, and position 4 gives "cd" with next 6, the size, which is how callers' loops end.
Line line_at(std::string_view bytes, std::size_t pos) {
  const std::size_t lf = bytes.find('\n', pos);
  const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf;
  Line l{bytes.substr(pos, end - pos), lf == std::string_view::npos ? bytes.size() : lf + 1, false};
  // Only one CR is taken off, so "a\r\r\n" keeps a CR in its text and bytes_problem can find it.
  if (!l.text.empty() && l.text.back() == '\r') {
    l.text.remove_suffix(1);
    l.crlf = true;
  }
  return l;
}

bool same_name(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal would otherwise read past the end of a shorter
  // `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A header field: its name and its value with the folded lines joined.
struct Field {
  // A view into the article's bytes, which must outlive the field; the value is a copy because
  // folded lines are joined into it.
  std::string_view name;
  std::string value;
  std::size_t line = 0;  // 1-based
};

bool name_char(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 33 && u <= 126 && c != ':';
}

// The first line of a field: "Name: value". Why it is not, when it is not.
std::optional<std::string> field_start(std::string_view text, std::size_t number, Field& f) {
  const std::string at = "header line " + std::to_string(number);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return at + " has no colon";
  f.name = text.substr(0, colon);
  if (f.name.empty()) return at + " has no field name before its colon";
  if (!std::all_of(f.name.begin(), f.name.end(), name_char))
    return at + " has a blank or a control character in its field name";
  const std::string_view rest = text.substr(colon + 1);
  // "Subject:hi" is refused here, but a bare "Subject:" passes, since a folded line may still
  // bring its value; fields_problem refuses it if none does.
  if (!rest.empty() && !is_blank(rest.front()))
    return at + " has no blank after the colon of its field name";
  f.value = std::string(trimmed(rest));
  f.line = number;
  return std::nullopt;
}

// The header's fields, up to the empty line that ends it; `body_at` is
// where the body begins.
std::optional<std::string> read_header(std::string_view bytes, std::vector<Field>& fields,
                                       std::size_t& body_at) {
  std::size_t pos = 0;
  for (std::size_t number = 1;; ++number) {
    // Tested before line_at, which at the end of the bytes would return an empty text that looks
    // like the line ending the header. "From: a\n" therefore fails at number 2 with position 8.
    if (pos >= bytes.size())
      return number == 1 ? "the file is empty"
                         : "the header has no end: no empty line before the body";
    const Line l = line_at(bytes, pos);
    if (l.text.empty()) {
      if (number == 1) return std::string("the file begins with an empty line: it has no header");
      body_at = l.next;
      return std::nullopt;
    }
    if (is_blank(l.text.front())) {
      if (fields.empty()) return std::string("header line 1 begins with a blank");
      fields.back().value += ' ';
      fields.back().value += trimmed(l.text);
    } else {
      Field f;
      if (auto why = field_start(l.text, number, f)) return why;
      fields.push_back(std::move(f));
    }
    pos = l.next;
  }
}

// Covers the body as well as the header, so the lines that wire_form later sends hold no stray CR.
std::optional<std::string> bytes_problem(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return std::string("the file holds a NUL byte");
  std::size_t number = 1;
  for (std::size_t pos = 0; pos < bytes.size(); ++number) {
    const Line l = line_at(bytes, pos);
    if (l.text.find('\r') != std::string_view::npos)
      return "line " + std::to_string(number) + " holds a CR that does not end it";
    pos = l.next;
  }
  return std::nullopt;
}

std::optional<std::string> fields_problem(const std::vector<Field>& fields, Checked& out) {
  for (const Field& f : fields)
    if (f.value.empty())
      return "header field " + std::string(f.name) + " (line " + std::to_string(f.line) +
             ") is empty";
  auto count = [&](std::string_view name) {
    return std::count_if(fields.begin(), fields.end(),
                         [&](const Field& f) { return same_name(f.name, name); });
  };
  for (std::string_view name : kRequired) {
    if (count(name) == 0) return "no " + std::string(name) + " header field";
    if (count(name) > 1) return "more than one " + std::string(name) + " header field";
  }
  // Settled before the loop below, which then meets at most one Message-ID and cannot overwrite
  // one with another.
  if (count(kMessageId) > 1) return std::string("more than one Message-ID header field");
  for (const Field& f : fields) {
    if (!same_name(f.name, kMessageId)) continue;
    if (!valid_message_id(f.value))
      return std::string("the Message-ID is not of the form <left@right> without blanks");
    out.message_id = f.value;
  }
  return std::nullopt;
}

}  // namespace

bool valid_message_id(std::string_view id) {
  // The shortest ID that can pass is "<a@b>", five characters; the minimum also keeps the substr
  // below in range.
  if (id.size() < 5 || id.size() > 250 || id.front() != '<' || id.back() != '>') return false;
  const std::string_view inner = id.substr(1, id.size() - 2);
  const std::size_t at = inner.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == inner.size()) return false;
  return std::all_of(inner.begin(), inner.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Without blanks or control characters the ID stays one word on the IHAVE line and cannot end
    // that line early.
    return u > 32 && u < 127 && c != '<' && c != '>';
  });
}

bool valid_domain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  // Counts the characters since the last dot. "a..b" fails at its second dot, where the count is
  // 0, and "a." fails at the final return.
  std::size_t label = 0;
  for (char c : domain) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    ++label;
  }
  return label > 0;
}

// The domain goes in unchecked, so the caller passes it through valid_domain first. Each random
// byte gives two digits: 0xA7 becomes "a7", and 16 bytes become 32 digits.
std::string new_message_id(std::string_view random, std::string_view domain) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string id = "<";
  for (char c : random) {
    // Where char is signed, a byte above 127 would otherwise give a negative index into kHex.
    const unsigned char u = static_cast<unsigned char>(c);
    id += kHex[u >> 4];
    id += kHex[u & 0xF];
  }
  return id + "@" + std::string(domain) + ">";
}

std::optional<std::string> check_article(std::string_view bytes, Checked& out) {
  // Cleared first, so an ID from an earlier call cannot pass for this article's.
  out = {};
  if (auto why = bytes_problem(bytes)) return why;
  std::vector<Field> fields;
  std::size_t body_at = 0;
  if (auto why = read_header(bytes, fields, body_at)) return why;
  return fields_problem(fields, out);
}

std::string with_message_id(std::string_view bytes, std::string_view id) {
  const bool crlf = line_at(bytes, 0).crlf;
  std::size_t pos = 0;
  for (;;) {
    const Line l = line_at(bytes, pos);
    // `pos` stops at the start of the empty line, so the new field lands after the last one and
    // its folded lines: in "From: a\n\nbody" it goes in at 8. The second test ends the loop where
    // no empty line turns up.
    if (l.text.empty() || l.next >= bytes.size()) break;
    pos = l.next;
  }
  std::string out(bytes.substr(0, pos));
  out += "Message-ID: ";
  out += id;
  out += crlf ? "\r\n" : "\n";
  out += bytes.substr(pos);
  return out;
}

std::string wire_form(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 32 + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Line l = line_at(bytes, pos);
    // A lone "." in the article goes out as ".." and so cannot end the block early.
    if (l.text.starts_with('.')) out += '.';
    out += l.text;
    // Added even when the file's last line has no line end, so that the terminating dot stands on
    // a line of its own.
    out += "\r\n";
    pos = l.next;
  }
  out += ".\r\n";
  return out;
}

}  // namespace artpost
