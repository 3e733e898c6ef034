#include "artpull/settings_table.h"

#include <charconv>
#include <cmath>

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

std::optional<Value> seconds(const Range& range, std::string_view text) {
  double s = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), s, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !(s > 0) ||
      s > static_cast<double>(range.high))
    return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(s * 1000)));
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
      return text;
  }
  return std::nullopt;
}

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
