// A program's environment settings as a table: a row per variable says what
// its value may be, the words of its error, the field it sets and its lines
// in the usage. One loop reads every row and the same rows print the usage,
// so a setting added is a row added and cannot be left out of either.
//
// A row is made for one settings struct, but the makers take the field as a
// member pointer, so a row written as a template of the struct (see
// connection_settings.h) serves every program whose struct has a field of
// that name: each program lists its own rows and the shared ones in one
// table of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace artpull::env {

// What a variable's value must be.
enum class Kind {
  kCount,    // a whole number from `low` to `high`
  kSeconds,  // seconds above 0 and at most `high`, a fraction allowed
  kWord,     // one of the row's words, exactly
  kPath,     // any text
};

struct Range {
  std::uint64_t low = 0;
  std::uint64_t high = std::numeric_limits<std::uint64_t>::max();
};

// One of a kWord row's values and the enumerator it stands for.
struct Word {
  template <typename Enum>
  requires std::is_enum_v<Enum>
  constexpr Word(std::string_view word, Enum stands_for)
      : text(word), value(static_cast<int>(stands_for)) {}
  std::string_view text;
  int value;
};

// A value read by its row's kind: a count, a duration, a word's enumerator,
// a path.
using Value = std::variant<std::uint64_t, std::chrono::milliseconds, int, std::string_view>;

// A row but for the field it sets: all that reading and printing need.
struct Spec {
  const char* name;
  Kind kind;
  Range range = {};                  // kCount, kSeconds
  std::span<const Word> words = {};  // kWord
  std::string_view must_be = {};     // the error says "NAME must be " and these words
  std::string_view usage = {};       // after the name; a '\n' between lines
};

template <typename S>
struct Row {
  Spec spec;
  void (*set)(S& settings, const Value& value);
};

// The words a maker is given.
struct Text {
  const char* name;
  std::string_view must_be = {};  // none for a kPath row, which takes any value
  std::string_view usage;
};

template <typename Member>
struct MemberOf;
template <typename S, typename T>
struct MemberOf<T S::*> {
  using Owner = S;
  using Type = T;
};
template <auto field>
using OwnerOf = typename MemberOf<decltype(field)>::Owner;
template <auto field>
using FieldOf = typename MemberOf<decltype(field)>::Type;

template <typename T>
inline constexpr bool kIsDuration = false;
template <typename Rep, typename Period>
inline constexpr bool kIsDuration<std::chrono::duration<Rep, Period>> = true;

// A whole number into an integer field, or into a duration field in that
// field's units.
template <auto field>
constexpr Row<OwnerOf<field>> count_row(Text text, Range range) {
  using T = FieldOf<field>;
  static_assert(std::is_unsigned_v<T> || kIsDuration<T>);
  return {.spec = {.name = text.name,
                   .kind = Kind::kCount,
                   .range = range,
                   .must_be = text.must_be,
                   .usage = text.usage},
          .set = [](OwnerOf<field>& s, const Value& v) {
            const std::uint64_t n = std::get<std::uint64_t>(v);
            if constexpr (kIsDuration<T>)
              s.*field = T(static_cast<typename T::rep>(n));
            else
              s.*field = static_cast<T>(n);
          }};
}

// Seconds, kept to the millisecond above.
template <auto field>
constexpr Row<OwnerOf<field>> seconds_row(Text text, std::uint64_t most_seconds) {
  static_assert(std::is_same_v<FieldOf<field>, std::chrono::milliseconds>);
  return {.spec = {.name = text.name,
                   .kind = Kind::kSeconds,
                   .range = {.high = most_seconds},
                   .must_be = text.must_be,
                   .usage = text.usage},
          .set = [](OwnerOf<field>& s, const Value& v) {
            s.*field = std::get<std::chrono::milliseconds>(v);
          }};
}

// One of `words`, each standing for an enumerator of the field's type.
template <auto field>
constexpr Row<OwnerOf<field>> word_row(Text text, std::span<const Word> words) {
  using T = FieldOf<field>;
  static_assert(std::is_enum_v<T>);
  return {.spec = {.name = text.name,
                   .kind = Kind::kWord,
                   .words = words,
                   .must_be = text.must_be,
                   .usage = text.usage},
          .set = [](OwnerOf<field>& s, const Value& v) {
            s.*field = static_cast<T>(std::get<int>(v));
          }};
}

template <auto field>
constexpr Row<OwnerOf<field>> path_row(Text text) {
  static_assert(std::is_same_v<FieldOf<field>, std::string>);
  return {.spec = {.name = text.name,
                   .kind = Kind::kPath,
                   .must_be = text.must_be,
                   .usage = text.usage},
          .set = [](OwnerOf<field>& s, const Value& v) {
            s.*field = std::string(std::get<std::string_view>(v));
          }};
}

// `text` read by the row's kind; empty when it is not a value of the row.
std::optional<Value> read_value(const Spec& spec, std::string_view text);

// The row's lines of the usage, the name in a column `width` wide.
std::string usage_lines(const Spec& spec, std::size_t width);

using Getter = std::function<const char*(const char*)>;

// Every row read from the environment (`get` returns null for an unset
// name; an empty value is unset too) over the struct's defaults. At the
// first row whose value is wrong, `message` names it and there are none.
template <typename S>
std::optional<S> read(std::span<const Row<S>> rows, const Getter& get, std::string& message) {
  S settings;
  for (const Row<S>& row : rows) {
    const char* text = get(row.spec.name);
    if (!text || !*text) continue;
    std::optional<Value> value = read_value(row.spec, text);
    if (!value) {
      message = std::string(row.spec.name) + " must be " + std::string(row.spec.must_be);
      return std::nullopt;
    }
    row.set(settings, *value);
  }
  return settings;
}

// The usage's lines for `rows`, in their order, the names in one column.
template <typename S>
std::string usage(std::span<const Row<S>> rows) {
  std::size_t longest = 0;
  for (const Row<S>& row : rows)
    longest = std::max(longest, std::string_view(row.spec.name).size());
  std::string out;
  for (const Row<S>& row : rows) out += usage_lines(row.spec, longest + 2);
  return out;
}

}  // namespace artpull::env
