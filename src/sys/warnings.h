// Warnings: input that natjoin reads, but perhaps not as its writer meant
// (a number "1.5" read as 1, words after a row, a join on no common column).
// They go to standard error only; the output and the exit status are as
// without them.
//
// Warnings come in proportion: a kind that repeats (a file of decimal
// numbers) shows its first few and then one line that counts the rest and
// says which lines they are on. Warnings about the join line and its steps
// explain the result itself, and are never hidden behind the others.
#ifndef NATJOIN_SYS_WARNINGS_H_
#define NATJOIN_SYS_WARNINGS_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "sys/error.h"

namespace natjoin {

// What a warning is about. The kinds up to `arguments` are about the rows
// and headers of the file; the others about the join.
enum class warning_kind : unsigned char {
  loose_number,     // a number with more after its digits
  words_after,      // words after a row's last value or a header's ')'
  typeless_name,    // a column name without a type
  odd_name,         // a column name holding ':' or '"'
  repeated_block,   // a second block of the same name
  line_ends,        // carriage returns without line feeds
  arguments,        // arguments after the second
  not_utf8,         // a block holding bytes that are no part of a UTF-8 character
  kept_escape,      // a text holding '' or \' as other formats escape a quote
  swapped_files,    // the query looks like an output, the output like a query
  undefined_name,   // a name of the join line that no block defines
  shadowed_result,  // 'result' on the join line where a block has that name
  join_step,        // a step that shares no column, or that gives no rows
};
inline constexpr std::size_t warning_kinds = 13;

// True for the kinds about the join: never hidden behind the others.
constexpr bool about_the_join(warning_kind kind) { return kind >= warning_kind::swapped_files; }

// What the count of the hidden warnings of a kind says they are, for one
// and for more ("16 more numbers with more after their digits").
struct kind_names {
  const char* one;
  const char* many;
};
inline kind_names hidden_kind_name(warning_kind kind) {
  switch (kind) {
    case warning_kind::loose_number:
      return {"number with more after its digits", "numbers with more after their digits"};
    case warning_kind::words_after:
      return {"word that is not read", "words that are not read"};
    case warning_kind::typeless_name:
      return {"column name without a type", "column names without a type"};
    case warning_kind::odd_name:
      return {"column name holding ':' or '\"'", "column names holding ':' or '\"'"};
    case warning_kind::repeated_block:
      return {"block that replaces one of the same name",
              "blocks that replace one of the same name"};
    case warning_kind::line_ends:
      return {"carriage return", "carriage returns"};
    case warning_kind::arguments:
      return {"argument", "arguments"};
    case warning_kind::not_utf8:
      return {"block that is not UTF-8", "blocks that are not UTF-8"};
    case warning_kind::kept_escape:
      return {"text that keeps an escape", "texts that keep an escape"};
    case warning_kind::swapped_files:
      return {"warning about the files", "warnings about the files"};
    case warning_kind::undefined_name:
      return {"name no block defines", "names no block defines"};
    case warning_kind::shadowed_result:
      return {"warning about 'result'", "warnings about 'result'"};
    case warning_kind::join_step:
      return {"warning about the join's steps", "warnings about the join's steps"};
  }
  return {"warning", "warnings"};
}

struct warning {
  warning_kind kind;
  note where;
  std::vector<note> notes;  // shown under it
};

class warnings {
 public:
  // At most this many of one kind about the rows and headers are shown,
  // and this many of all those kinds together.
  static constexpr std::size_t shown_per_kind = 3;
  static constexpr std::size_t shown_limit = 10;
  // Of one kind about the join: a join line may name thousands of tables.
  static constexpr std::size_t shown_per_join_kind = 50;

  // The warnings of a kind that are not shown: how many, and the first and
  // the last byte of the query text they are about (null: about no place).
  struct hidden {
    std::size_t count = 0;
    const char* first = nullptr;
    const char* last = nullptr;
  };

  // A warning of `kind` about the byte `at` of the query text (null: about
  // no place), with the text make() gives, and the notes make_notes()
  // gives. Cheap once the kind is hidden: neither is then called.
  template <class Make>
  void add(warning_kind kind, const char* at, Make make) {
    add(kind, at, make, [] { return std::vector<note>{}; });
  }
  template <class Make, class MakeNotes>
  void add(warning_kind kind, const char* at, Make make, MakeNotes make_notes) {
    const auto k = static_cast<std::size_t>(kind);
    const bool shown = about_the_join(kind)
                           ? shown_count_[k] < shown_per_join_kind
                           : shown_count_[k] < shown_per_kind && file_shown_ < shown_limit;
    if (!shown) {
      hidden& h = hidden_[k];
      ++h.count;
      if (at != nullptr) {
        if (h.first == nullptr || at < h.first) h.first = at;
        if (h.last == nullptr || at > h.last) h.last = at;
      }
      return;
    }
    ++shown_count_[k];
    if (!about_the_join(kind)) ++file_shown_;
    shown_.push_back({kind, {at, make()}, make_notes()});
  }

  // The warnings shown, in the order they were found.
  const std::vector<warning>& shown() const { return shown_; }
  // Those of `kind` not shown.
  const hidden& hidden_of(warning_kind kind) const {
    return hidden_[static_cast<std::size_t>(kind)];
  }
  // Whether a warning of `kind` was added, shown or not.
  bool any_of(warning_kind kind) const {
    const auto k = static_cast<std::size_t>(kind);
    return shown_count_[k] > 0 || hidden_[k].count > 0;
  }
  // All warnings, shown or not.
  std::size_t count() const {
    std::size_t all = shown_.size();
    for (const hidden& h : hidden_) all += h.count;
    return all;
  }

 private:
  std::vector<warning> shown_;
  std::array<std::size_t, warning_kinds> shown_count_{};
  std::size_t file_shown_ = 0;  // of the kinds about the file
  std::array<hidden, warning_kinds> hidden_{};
};

}  // namespace natjoin

#endif  // NATJOIN_SYS_WARNINGS_H_
