/*
 * Turns the text of one environment setting into a typed value and lays out the setting's lines in
 * the usage. read_value() picks a reader by the row's kind, and each reader answers with a value
 * or with nothing, leaving the words of the error to the caller. The variant's type must be the
 * one the row's setter takes out, so kind and setter have to agree.
 */
#include "artpull/settings_table.h"

#include <algorithm>
#include <charconv>

namespace artpull::env {
namespace {

constexpr std::string_view kIndent = "  ";

std::optional<Value> count(const Range& range, std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < range.low || n > range.high)
    return std::nullopt;
  return n;
}

// Seconds as a decimal without an exponent ("90", "0.25", ".5", "2."), in
// whole milliseconds rounded up, worked out in integers: exact, and no
// floating-point library for every start to load.
std::optional<Value> seconds(const Range& range, std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view part = point == std::string_view::npos ? "" : text.substr(point + 1);
  auto digits = [](std::string_view d) {
    return d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (whole.empty() && part.empty()) return std::nullopt;
  if (!digits(whole) || !digits(part)) return std::nullopt;
  // Fifteen digits are more seconds than any setting's bound, and their
  // milliseconds still fit.
  const std::string_view value = whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
  if (value.size() > 15) return std::nullopt;
  std::uint64_t s = 0;
  for (char c : value) s = s * 10 + static_cast<std::uint64_t>(c - '0');
  if (s > range.high) return std::nullopt;
  // Missing digits count as zeros, so ".5" gives 500 and ".25" gives 250.
  std::uint64_t ms = 0;
  for (std::size_t i = 0; i < 3; ++i)
    ms = ms * 10 + (i < part.size() ? static_cast<std::uint64_t>(part[i] - '0') : 0);
  const bool beyond_ms =
      part.size() > 3 && part.find_first_not_of('0', 3) != std::string_view::npos;
  const bool fraction = ms > 0 || beyond_ms;
  // Zero is refused, and at the upper bound so is any fraction: with a high of 90, "90.0" passes
  // and "90.5" does not.
  if ((s == 0 && !fraction) || (s == range.high && fraction)) return std::nullopt;
  // "1.2345" gives 1000 + 234 + 1 = 1235, and "0.0001" gives 1 rather than 0.
  return std::chrono::milliseconds(static_cast<long long>(s * 1000 + ms + (beyond_ms ? 1 : 0)));
}

std::optional<Value> word(std::span<const Word> words, std::string_view text) {
  for (const Word& w : words)
    if (w.text == text) return w.value;
  return std::nullopt;
}

}  // namespace

std::optional<Value> read_value(const Spec& spec, std::string_view text) {
  switch (spec.kind) {
    case Kind::kCount:
      return count(spec.range, text);
    case Kind::kSeconds:
      return seconds(spec.range, text);
    case Kind::kWord:
      return word(spec.words, text);
    case Kind::kPath:
      // A view of the caller's text, not a copy, so that text must outlive the value.
      return text;
  }
  return std::nullopt;
}

// `width` must be at least the name's length, as the padding is an unsigned difference. With a
// width of 12 an 8-letter name gets 4 spaces, and later lines, whose label is empty, get 12.
std::string usage_lines(const Spec& spec, std::size_t width) {
  std::string out;
  std::string_view label = spec.name;  // on the first line only
  std::string_view rest = spec.usage;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    out += kIndent;
    out += label;
    out.append(width - label.size(), ' ');
    out += rest.substr(0, end);
    out += '\n';
    rest.remove_prefix(std::min(end + 1, rest.size()));
    label = {};
  }
  return out;
}

}  // namespace artpull::env
