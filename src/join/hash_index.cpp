#include "join/hash_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "sys/error.h"
#include "sys/threads.h"

namespace natjoin {

hash_index::hash_index(const matcher& keys, const key_hasher& hasher, const memory_budget& budget,
                       std::size_t right_rows, std::size_t threads, std::size_t first_slots,
                       std::size_t narrow_from)
    : keys_(keys), hasher_(hasher), budget_(budget), threads_(std::max<std::size_t>(1, threads)) {
  for (const column_view& column : keys.right_keys) text_keys_ = text_keys_ || column.is_string();
  value_tags_ = keys.right_keys.size() == 1 && !text_keys_;
  narrow_ = keys.right_keys.size() > 1 && right_rows >= narrow_from;
  // Slots, counted in 32 bits, number twice the keys at most.
  if (right_rows > (std::size_t{1} << 31)) {
    throw too_large("a join index over %llu rows: it takes at most 2^31",
                    static_cast<unsigned long long>(right_rows));
  }
  // `key_of`: each row's group, which keeps through growth where a slot
  // number would not; made at the first row of a key seen before, so that a
  // right operand of distinct keys needs none.
  row_groups key_of;
  std::optional<std::size_t> direct_keys;
  if (value_tags_) direct_keys = build_direct(right_rows, key_of);
  const std::size_t key_count = direct_keys ? *direct_keys
                                : narrow_   ? build<true>(right_rows, first_slots, key_of)
                                            : build<false>(right_rows, first_slots, key_of);

  if (keys.right_keys.size() == 1 && text_keys_ && 4 * key_count >= right_rows) {
    const column_view& right = keys.right_keys.front();
    claim(right_rows * sizeof(key_image));
    images_.resize(right_rows);  // leaves them unwritten
    const std::size_t parts = parts_for(right_rows, least_part_rows, threads_);
    run_ranges(0, right_rows, parts, [&](std::size_t, std::size_t first, std::size_t last) {
      for (std::size_t j = first; j < last; ++j) images_[j] = key_image::of(right, j);
    });
  }

  // The rows of keys of more than one row.
  claim((right_rows - key_count + groups_.size()) * sizeof(row_id));
  // Visiting rows in ascending order keeps each group ascending. Without
  // groups, there are no rows to visit (nor `key_of`).
  groups_.lay_out([&](auto place) {
    if (!key_of.dropped()) {
      key_of.each(right_rows, place);
    } else if (direct_keys) {
      place_again(right_rows, place, [&](std::size_t first, std::size_t last, row_id* refs) {
        for (std::size_t j = first; j < last; ++j) {
          refs[j - first] = direct_[place_of(keys_.right_keys.front().int_at(j))];
        }
      });
    } else if (narrow_) {
      place_again(right_rows, place, [&](std::size_t first, std::size_t last, row_id* refs) {
        find_again<true>(first, last, refs);
      });
    } else {
      place_again(right_rows, place, [&](std::size_t first, std::size_t last, row_id* refs) {
        find_again<false>(first, last, refs);
      });
    }
  });
}

template <class Place, class Find>
void hash_index::place_again(std::size_t right_rows, Place place, Find find) const {
  // A stretch of rows at a time: their references found on every thread,
  // then their rows placed in order on this one.
  big_vector<row_id> refs(std::min(right_rows, hash_stretch_rows));
  for (std::size_t from = 0; from < right_rows; from += hash_stretch_rows) {
    const std::size_t to = std::min(right_rows, from + hash_stretch_rows);
    run_ranges(from, to, parts_for(to - from, least_part_rows, threads_),
               [&](std::size_t, std::size_t first, std::size_t last) {
                 find(first, last, refs.data() + (first - from));
               });
    for (std::size_t j = from; j < to; ++j) {
      const row_id ref = refs[j - from];
      if (index_groups::is_group(ref)) {
        place(ref & ~index_groups::group_bit, static_cast<row_id>(j));
      }
    }
  }
}

template <bool narrow>
void hash_index::find_again(std::size_t first, std::size_t last, row_id* refs) const {
  const key_columns& right = keys_.right_keys;
  // Hashed a few rows ahead, so that a row's slot is on its way from
  // memory while the rows before it are found.
  constexpr std::size_t ahead = 8;
  std::array<std::uint64_t, ahead> hashes{};
  const auto start = [&](std::size_t j) {
    hashes[j % ahead] = hasher_.hash(right, j);
    __builtin_prefetch(&ref_at<narrow>(home(hashes[j % ahead])));
  };
  for (std::size_t j = first; j < std::min(last, first + ahead); ++j) start(j);
  for (std::size_t j = first; j < last; ++j) {
    const std::uint64_t hash = hashes[j % ahead];
    if (j + ahead < last) start(j + ahead);
    const std::uint32_t tag = value_tags_ ? value_tag(right.front().int_at(j)) : tag_of(hash);
    // The row's key is in a slot before any free one: no probe ends unfound.
    for (std::size_t s = home(hash);; s = next(s)) {
      const row_id ref = ref_at<narrow>(s);
      if (!tag_is<narrow>(s, tag)) continue;
      const row_id key_row = index_groups::is_group(ref) ? groups_.laid_first_row(ref) : ref;
      if (value_tags_ || same_key(right, key_row, right, j)) {
        refs[j - first] = ref;
        break;
      }
    }
  }
}

std::optional<std::size_t> hash_index::build_direct(std::size_t right_rows, row_groups& key_of) {
  const column_view& right = keys_.right_keys.front();
  if (right_rows == 0) return std::nullopt;
  std::int32_t least = right.int_at(0);
  std::int32_t most = least;
  for (std::size_t j = 1; j < right_rows; ++j) {
    const std::int32_t value = right.int_at(j);
    least = std::min(least, value);
    most = std::max(most, value);
  }
  const auto span = static_cast<std::uint64_t>(std::int64_t{most} - least) + 1;
  if (span > 2 * std::uint64_t{right_rows}) return std::nullopt;
  least_ = least;
  claim(span * sizeof(row_id));
  direct_.assign(span, index_groups::no_key);
  std::size_t key_count = 0;
  for (std::size_t j = 0; j < right_rows; ++j) {
    row_id& ref = direct_[place_of(right.int_at(j))];
    if (ref == index_groups::no_key) {
      ref = static_cast<row_id>(j);
      if (key_of.started()) key_of.set(j, row_groups::none);
      ++key_count;
    } else {
      add_repeat(ref, j, j, right_rows, key_of);
    }
  }
  return key_count;
}

void hash_index::add_repeat(row_id& ref, std::size_t j, std::size_t seen, std::size_t right_rows,
                            row_groups& key_of) {
  if (!key_of.started()) {
    claim(right_rows);
    key_of.start(right_rows, seen);
  }
  const row_id before = ref;
  // Only a key's second row makes a group; a later one counts in it.
  if (!index_groups::is_group(before)) claim(groups_.bytes_of_next_group());
  ref = groups_.add_row(before);
  const std::uint32_t group = ref & ~index_groups::group_bit;
  if (!key_of.holds(group)) {
    if (key_of.width() == 1) claim(2 * right_rows);  // the numbers at 2 bytes; past, none
    key_of.widen(seen);
  }
  if (!index_groups::is_group(before)) key_of.set(before, group);  // its first row
  key_of.set(j, group);
}

template <bool narrow>
std::size_t hash_index::build(std::size_t right_rows, std::size_t first_slots, row_groups& key_of) {
  // Up to `first_slots`, twice the rows: no more than half full. (Rounded up
  // to a power of two they would probe a little faster, but take up to twice
  // the bytes, more than the rows' text in a chain of many short-rowed
  // tables.)
  // Past it, the slots start there and grow to twice the keys.
  const std::size_t most_slots = std::max<std::size_t>(16, 2 * right_rows);
  make_slots<narrow>(std::clamp<std::size_t>(first_slots, 16, most_slots));

  // Find each row's key, and count the rows of each key of more than one
  // (in its group, whose start holds its first row meanwhile). The upper
  // halves of the rows' hashes, all that places a row, are made a stretch
  // of rows at a time on every thread, then the stretch's rows are placed
  // on every thread too: hashing is half the work of an index of texts
  // (strkey), and placing the other half.
  std::size_t key_count = 0;
  big_vector<std::uint32_t> uppers(std::min(right_rows, hash_stretch_rows));
  big_vector<row_id> order;  // for stretches shared among threads
  std::size_t keys_before = 0;
  for (std::size_t from = 0; from < right_rows; from += hash_stretch_rows) {
    const std::size_t to = std::min(right_rows, from + hash_stretch_rows);
    hash_uppers(from, to, uppers.data());
    // A stretch is shared among threads where three rows of four at least
    // bring new keys, as they did in the stretch before (or, in the first,
    // as their upper halves do among its first rows): the rows of keys
    // placed already wait for one thread. And among three threads or more:
    // on two, setting the rows out by part costs what the second saves.
    const bool sharable = threads_ > 2 && parts_for(to - from, least_placed_rows, threads_) > 1;
    bool shared = sharable && 4 * (key_count - keys_before) >= 3 * hash_stretch_rows;
    if (sharable && from == 0) {
      std::vector<std::uint32_t> first(uppers.data(),
                                       uppers.data() + std::min<std::size_t>(to, 4096));
      std::sort(first.begin(), first.end());
      const auto distinct = std::unique(first.begin(), first.end()) - first.begin();
      shared = 4 * static_cast<std::size_t>(distinct) >= 3 * first.size();
    }
    keys_before = key_count;
    if (shared) {
      place_stretch<narrow>(from, to, uppers.data(), order, right_rows, most_slots, key_count,
                            key_of);
      continue;
    }
    for (std::size_t j = from; j < to; ++j) {
      // A slot's line is fetched a few rows ahead, so that it is on its way
      // while the rows before it are placed.
      if (j + 8 < to) __builtin_prefetch(&ref_at<narrow>(home_of_upper(uppers[j + 8 - from])));
      place<narrow>(j, uppers[j - from], j, right_rows, most_slots, key_count, key_of);
    }
  }
  return key_count;
}

template <bool narrow>
void hash_index::place_stretch(std::size_t from, std::size_t to, const std::uint32_t* uppers,
                               big_vector<row_id>& order, std::size_t right_rows,
                               std::size_t most_slots, std::size_t& key_count, row_groups& key_of) {
  // The rows are cut by the upper halves of their hashes into as many even
  // parts as threads, and each thread places the rows of its part, in row
  // order, in the slots its part's keys start at: a key's rows all fall in
  // one part, and its first row is placed first. What would touch another
  // part's slots or the groups waits for this thread, in order: a row whose
  // probe would pass its part's last slot (then every later row of its key
  // does too, as slots only fill), and a row of a key placed already. A
  // thread stops at the new key that would fill its slots past half; the
  // slots then grow, and each part goes on from the row it stopped at (its
  // rows set out again: the list is let go before the slots grow, as a
  // grow holds the old slots and the new at once).
  const std::size_t parts = parts_for(to - from, least_placed_rows, threads_);
  const auto part_of = [parts](std::uint32_t upper) {
    return static_cast<std::size_t>((std::uint64_t{upper} * parts) >> 32);
  };
  // The rows of each part not done with, in row order: those from the
  // part's `resume` on, counted, then set out, each thread a range of rows.
  std::vector<std::size_t> resume(parts, from);
  std::vector<std::size_t> starts(parts + 1);  // where each part's rows begin
  const auto set_out = [&] {
    std::vector<std::size_t> at(parts * parts);  // [range * parts + part]
    run_ranges(from, to, parts, [&](std::size_t range, std::size_t first, std::size_t last) {
      std::vector<std::size_t> counted(parts);
      for (std::size_t j = first; j < last; ++j) {
        const std::size_t p = part_of(uppers[j - from]);
        if (j >= resume[p]) ++counted[p];
      }
      std::copy(counted.begin(), counted.end(),
                at.begin() + static_cast<std::ptrdiff_t>(range * parts));
    });
    std::size_t next = 0;
    for (std::size_t p = 0; p < parts; ++p) {
      starts[p] = next;
      for (std::size_t range = 0; range < parts; ++range) {
        const std::size_t n = at[range * parts + p];
        at[range * parts + p] = next;
        next += n;
      }
    }
    starts[parts] = next;
    if (order.size() < next) {
      claim((to - from) * sizeof(row_id));
      order.resize(to - from);
    }
    run_ranges(from, to, parts, [&](std::size_t range, std::size_t first, std::size_t last) {
      std::vector<std::size_t> next_of(
          at.begin() + static_cast<std::ptrdiff_t>(range * parts),
          at.begin() + static_cast<std::ptrdiff_t>((range + 1) * parts));
      for (std::size_t j = first; j < last; ++j) {
        const std::size_t p = part_of(uppers[j - from]);
        if (j >= resume[p]) order[next_of[p]++] = static_cast<row_id>(j);
      }
    });
  };
  // Each part's results, apart from the others' (a cache line each: the
  // parts write theirs at once).
  struct alignas(64) part_state {
    std::size_t done = 0;  // its rows done with in the round, from its start
    std::size_t new_keys = 0;
    std::vector<std::pair<row_id, std::uint32_t>> repeats;  // a row, its key's slot
    std::vector<row_id> crossing;
  };
  std::vector<part_state> state(parts);
  for (;;) {
    set_out();
    const std::size_t slots = slot_count_;
    // At its most, the index has slots for twice every row, and fills no
    // part past half: no quota then.
    const std::size_t room =
        slots >= most_slots ? SIZE_MAX : slots / 2 - std::min(slots / 2, key_count);
    run_parts(parts, [&](std::size_t p) {
      part_state& part = state[p];
      const row_id* const rows = order.data() + starts[p];
      // The part's slots: from the home of its least upper half to that
      // of the next part's.
      const auto home_of_part = [&](std::size_t k) {
        return k == parts ? slots
                          : home_of_upper(static_cast<std::uint32_t>(
                                ((std::uint64_t{k} << 32) + parts - 1) / parts));
      };
      const std::size_t lo = home_of_part(p);
      const std::size_t hi = home_of_part(p + 1);
      const std::size_t quota = room == SIZE_MAX ? SIZE_MAX : room * (hi - lo) / slots;
      std::size_t new_keys = 0;
      std::vector<std::pair<row_id, std::uint32_t>> repeats;
      std::vector<row_id> crossing;
      const std::size_t count = starts[p + 1] - starts[p];
      // A row's slot line is fetched a few rows ahead, so that it is on its
      // way while the rows before it are placed.
      constexpr std::size_t ahead = 8;
      for (std::size_t a = 0; a < std::min(count, ahead); ++a)
        __builtin_prefetch(&ref_at<narrow>(home_of_upper(uppers[rows[a] - from])));
      std::size_t k = 0;
      for (; k < count; ++k) {
        if (k + ahead < count)
          __builtin_prefetch(&ref_at<narrow>(home_of_upper(uppers[rows[k + ahead] - from])));
        const std::size_t j = rows[k];
        const std::uint32_t upper = uppers[j - from];
        const std::uint32_t tag = row_tag(j, upper);
        const std::size_t s = key_slot<narrow>(j, upper, tag, hi);
        if (s == hi) {  // the next part's, or past the last
          crossing.push_back(static_cast<row_id>(j));
        } else if (ref_at<narrow>(s) != index_groups::no_key) {
          repeats.emplace_back(static_cast<row_id>(j), static_cast<std::uint32_t>(s));
        } else if (new_keys == quota) {
          break;
        } else {
          take_slot<narrow>(s, j, tag, key_of);
          ++new_keys;
        }
      }
      part.done = k;
      part.new_keys = new_keys;
      part.repeats = std::move(repeats);
      part.crossing = std::move(crossing);
    });
    // The parts' keys counted, their repeats in order (the slots have not
    // moved yet), then the rows that cross to other parts' slots, as one
    // thread places rows.
    std::size_t first_stop = to;
    for (std::size_t p = 0; p < parts; ++p) {
      const part_state& part = state[p];
      key_count += part.new_keys;
      for (const auto& [j, s] : part.repeats)
        add_repeat(ref_at<narrow>(s), j, to, right_rows, key_of);
      resume[p] = starts[p] + part.done < starts[p + 1] ? order[starts[p] + part.done] : to;
      first_stop = std::min(first_stop, resume[p]);
    }
    for (const part_state& part : state) {
      for (const row_id j : part.crossing) {
        place<narrow>(j, uppers[j - from], to, right_rows, most_slots, key_count, key_of);
      }
    }
    if (first_stop == to) return;
    big_vector<row_id>().swap(order);
    if (slot_count_ == slots) {
      const std::size_t foretold = 2 * (key_count * (right_rows / (first_stop + 1) + 1));
      grow<narrow>(std::min(most_slots, std::max(4 * slot_count_, foretold)));
    }
  }
}

template <bool narrow>
std::size_t hash_index::key_slot(std::size_t j, std::uint32_t upper, std::uint32_t tag,
                                 std::size_t end) const {
  const key_columns& right = keys_.right_keys;
  for (std::size_t s = home_of_upper(upper);; ++s) {
    if (s == end) return end;
    if (s == slot_count_) s = 0;
    const row_id ref = ref_at<narrow>(s);
    if (ref == index_groups::no_key) return s;
    if (tag_is<narrow>(s, tag) &&
        (value_tags_ || same_key(right, groups_.first_row(ref), right, j))) {
      return s;
    }
  }
}

template <bool narrow>
void hash_index::take_slot(std::size_t s, std::size_t j, std::uint32_t tag, row_groups& key_of) {
  ref_at<narrow>(s) = static_cast<row_id>(j);
  if constexpr (!narrow) slots_[s].tag = tag;
  if (key_of.started()) key_of.set(j, row_groups::none);
}

template <bool narrow>
void hash_index::place(std::size_t j, std::uint32_t upper, std::size_t seen, std::size_t right_rows,
                       std::size_t most_slots, std::size_t& key_count, row_groups& key_of) {
  const std::uint32_t tag = row_tag(j, upper);
  const std::size_t s = key_slot<narrow>(j, upper, tag, SIZE_MAX);
  if (row_id& ref = ref_at<narrow>(s); ref != index_groups::no_key) {
    add_repeat(ref, j, seen, right_rows, key_of);
    return;
  }
  take_slot<narrow>(s, j, tag, key_of);
  if (2 * ++key_count > slot_count_) {
    // As many slots again as the keys so far foretell for all the rows,
    // four times as many at least: few moves, and no more slots than the
    // keys need.
    const std::size_t foretold = 2 * (key_count * (right_rows / (j + 1) + 1));
    grow<narrow>(std::min(most_slots, std::max(4 * slot_count_, foretold)));
  }
}

void hash_index::hash_uppers(std::size_t from, std::size_t to, std::uint32_t* out) const {
  const key_columns& right = keys_.right_keys;
  const std::size_t parts = parts_for(to - from, least_part_rows, threads_);
  run_ranges(from, to, parts, [&](std::size_t, std::size_t first, std::size_t last) {
    hasher_.hash_rows(right, first, last,
                      [&](std::size_t row, std::uint64_t hash) { out[row - from] = tag_of(hash); });
  });
}

template <bool narrow>
void hash_index::make_slots(std::size_t count) {
  if constexpr (narrow) {
    claim(count * sizeof(row_id));
    narrow_slots_.assign(count, index_groups::no_key);
  } else {
    claim(count * sizeof(slot));
    slots_.assign(count, slot{0, index_groups::no_key});
  }
  slot_count_ = count;
}

template <bool narrow>
void hash_index::grow(std::size_t count) {
  big_vector<slot> old;
  big_vector<row_id> old_narrow;
  old.swap(slots_);
  old_narrow.swap(narrow_slots_);
  make_slots<narrow>(count);
  const std::size_t old_count = narrow ? old_narrow.size() : old.size();
  for (std::size_t o = 0; o < old_count; ++o) {
    const row_id ref = narrow ? old_narrow[o] : old[o].ref;
    if (ref == index_groups::no_key) continue;
    // The upper half of the hash: the tag, that of the integer's hash, or,
    // for a narrow slot, that of its key hashed again. Slots in order hold
    // ascending upper halves, so the keys move to ascending places, near
    // one another.
    std::uint32_t upper = 0;
    if constexpr (narrow) {
      upper = tag_of(hasher_.hash(keys_.right_keys, groups_.first_row(ref)));
    } else {
      upper = value_tags_ ? tag_of(hasher_.int_hash(static_cast<std::int32_t>(old[o].tag)))
                          : old[o].tag;
    }
    std::size_t s = home_of_upper(upper);
    while (ref_at<narrow>(s) != index_groups::no_key) s = next(s);
    ref_at<narrow>(s) = ref;
    if constexpr (!narrow) slots_[s].tag = old[o].tag;
  }
}

}  // namespace natjoin
