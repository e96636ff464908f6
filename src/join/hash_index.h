// A hash index of a join step: the right operand's rows grouped by key, for
// probing with left rows.
//
// Build once over the right rows, then probe with left rows. One slot per
// distinct key, found by open addressing (linear probing, at most half
// full); a slot holds what a probe needs to find the key's first row, so a
// miss costs one cache line:
//
//   slot { tag, ref }
//     tag  the upper half of the key's hash, compared before the keys; for
//          a key of one integer column, the integer itself, which then
//          decides alone
//     ref  the key's reference (index_groups.h): its one right row, or its
//          group of more than one; no_key marks a free slot
//
// A key's first slot is picked by the upper half of its hash, scaled to the
// number of slots, which need not be a power of two. Past a bound, the
// slots follow the distinct keys, not the rows: they start at the bound and
// grow as keys come to twice the keys, moved to their new places by what
// the slots hold (the upper half of the hash is the tag; an integer is
// hashed again). A right operand of many rows on few keys thus takes slots
// for its keys alone.
//
// A slot is 8 bytes: the index is as small as it can be, because probes go
// to it at random, and a smaller one stays in the cache and in reach of the
// processor's page tables longer than one of 16-byte slots, with the count
// and the start of the group in each (doc/performance.md). An index of a key
// of several columns over very many rows keeps its references alone, 4
// bytes a slot (narrow_slots_ below).
//
// A key of one integer column is held in its slot: a probe compares it
// there, where reading the right row's key would take a second read at
// random (fk, chain). Where that column's values lie close together (ids that
// number their rows), the index has no slots at all but a reference for
// each value from the least on (direct_ below). A key of one text column
// has an image of its own (images_ below).
//
// Rows are ascending within a group, so probing the left rows in order and
// taking each hit's rows in order yields the pairs in the order of a nested
// loop over left rows, then right rows. Every hit compares the full key; the
// hash (keyed for the run, see key_hash.h) only narrows the search.
#ifndef NATJOIN_JOIN_HASH_INDEX_H_
#define NATJOIN_JOIN_HASH_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "join/index_groups.h"
#include "join/key_columns.h"
#include "join/key_hash.h"
#include "join/key_image.h"
#include "model/table.h"
#include "sys/big_allocator.h"
#include "sys/memory_budget.h"

namespace natjoin {

class hash_index {
 public:
  // The slots an index starts with at most, 2^20 of them: past these it
  // grows with its keys, so that a right operand of many rows and few keys
  // takes slots for its keys alone. Below, slots for every row cost less
  // than growing would.
  static constexpr std::size_t first_slots_bound = std::size_t{1} << 20;
  // From this many right rows on, an index of a key of several columns
  // keeps no tags (see narrow_slots_).
  static constexpr std::size_t narrow_rows = std::size_t{1} << 24;

  // Groups the first `right_rows` rows of `keys.right_keys`, starting with
  // at most `first_slots` slots, hashing on up to `threads` threads. Each
  // block the index takes is asked of `budget` first.
  // Requires: `keys` and `hasher` outlive the groups.
  // Throws std::bad_alloc from 2^31 rows on, as slot numbers are 32 bits,
  // and where the budget refuses a block.
  hash_index(const matcher& keys, const key_hasher& hasher, const memory_budget& budget,
             std::size_t right_rows, std::size_t threads = 1,
             std::size_t first_slots = first_slots_bound, std::size_t narrow_from = narrow_rows);
  hash_index(const hash_index&) = delete;
  hash_index& operator=(const hash_index&) = delete;

  // Whether no key holds more than one right row: a probe then meets one
  // at most.
  bool unique_keys() const { return groups_.size() == 0; }

  // Probes left rows `first` to `last` - 1 in order and calls
  // visit(left_row, right_rows) for each with a match. Hashes run a few rows
  // ahead, so that the slot of a later row is on its way from memory while
  // this one is compared. Probes only read the groups: threads may probe
  // ranges of their own at once.
  // `left_keys`: the left rows' key columns, those of the matcher the index
  // was built with or others of the same kinds. With `scattered`, the left
  // keys lie at random in memory (a row map of a joined table), and are
  // fetched ahead too.
  template <class Visit>
  void probe(const key_columns& left_keys, std::size_t first, std::size_t last, Visit visit,
             bool scattered = false) const {
    if (left_keys.size() == 1) {
      // One key column, the commonest join, is compared in place; more go
      // through same_key's loop over the columns.
      if (!images_.empty()) {
        const column_view left = left_keys.front();
        const column_view right = keys_.right_keys.front();
        probe_ahead<fetch::images>(left_keys, first, last, visit, scattered,
                                   [this, left, right](std::size_t l, std::size_t r) {
                                     return same_key_by_image(
                                         key_image::of(left, l), images_[r],
                                         [left, l] { return left.string_at(l); },
                                         [right, r] { return right.string_at(r); });
                                   });
        return;
      }
      if (!direct_.empty()) {
        probe_direct(left_keys.front(), first, last, visit, scattered);
        return;
      }
      if (!text_keys_) {
        probe_ahead<fetch::values>(left_keys, first, last, visit, scattered,
                                   [](std::size_t /*l*/, std::size_t /*r*/) { return true; });
        return;
      }
    }
    const auto same = [this, &left_keys](std::size_t l, std::size_t r) {
      return same_key(left_keys, l, keys_.right_keys, r);
    };
    if (narrow_) {
      if (text_keys_) {
        probe_ahead<fetch::texts, true>(left_keys, first, last, visit, scattered, same);
      } else {
        probe_ahead<fetch::slots, true>(left_keys, first, last, visit, scattered, same);
      }
    } else if (text_keys_) {
      probe_ahead<fetch::texts>(left_keys, first, last, visit, scattered, same);
    } else {
      probe_ahead<fetch::slots>(left_keys, first, last, visit, scattered, same);
    }
  }

  // One thread's probes.
  class prober {
   public:
    // Probes with `left_keys`; with `scattered`, as for probe().
    prober(const hash_index& index, const key_columns& left_keys, bool scattered = false)
        : index_(index), left_keys_(left_keys), scattered_(scattered) {}
    template <class Visit>
    void probe(std::size_t first, std::size_t last, Visit visit) {
      index_.probe(left_keys_, first, last, visit, scattered_);
    }

   private:
    const hash_index& index_;
    const key_columns& left_keys_;
    bool scattered_;
  };

 private:
  // What probes fetch ahead besides the slots: for a key of one text
  // column, the image of the slot's first right row; for keys of more
  // columns with a text, the references of the slot's first right row and
  // then their texts. (Integer keys are compared in place.) `values`: a key
  // of one integer column, held in the slot's tag.
  enum class fetch { slots, values, images, texts };

  template <fetch stages, bool narrow = false, class Visit, class Same>
  void probe_ahead(const key_columns& left_keys, std::size_t first, std::size_t last, Visit& visit,
                   bool scattered, Same same) const {
    // Stages run ahead of the row compared: its left key, its hash and
    // slot, then the right keys. Left keys read through the row map of a
    // joined table lie at random, and their reads held up the hashes
    // (chain's second step). A text key read in place costs two dependent
    // reads far apart in memory, which fetched ahead do not hold up the
    // probe; its image takes one read. For integer keys the extra stages
    // cost more than they save, so they are left out (doc/performance.md).
    constexpr std::size_t left_ahead = 32;
    constexpr std::size_t ahead = 16;
    constexpr std::size_t refs_ahead = 8;
    constexpr std::size_t texts_ahead = 4;
    hashes_ahead<ahead> hashes(hasher_, left_keys, first, last);
    const column_view& left = left_keys.front();
    for (std::size_t i = first; i < last; ++i) {
      if (scattered && i + left_ahead < last) {
        for (const column_view& column : left_keys) column.prefetch(i + left_ahead, false);
      }
      const std::uint64_t hash =
          hashes.at(i, [this](std::uint64_t made) { prefetch_slot<narrow>(made); });
      std::uint32_t tag = tag_of(hash);
      if constexpr (stages == fetch::values) tag = value_tag(left.int_at(i));
      if constexpr (stages == fetch::images) {
        if (i + refs_ahead < last) prefetch_image(hashes.made(i + refs_ahead));
      } else if constexpr (stages == fetch::texts) {
        if (i + refs_ahead < last) prefetch_key<narrow>(hashes.made(i + refs_ahead), false);
        if (i + texts_ahead < last) prefetch_key<narrow>(hashes.made(i + texts_ahead), true);
      }
      const std::span<const row_id> matched = find<narrow>(i, hash, tag, same);
      if (!matched.empty()) visit(i, matched);
    }
  }

  // probe() for a direct index: the value's place, without a hash.
  template <class Visit>
  void probe_direct(const column_view& left, std::size_t first, std::size_t last, Visit& visit,
                    bool scattered) const {
    constexpr std::size_t left_ahead = 32;
    constexpr std::size_t ahead = 16;
    left.with_int_reader([&](auto int_at) {
      for (std::size_t i = first; i < last; ++i) {
        if (scattered && i + left_ahead < last) left.prefetch(i + left_ahead, false);
        if (i + ahead < last) {
          const std::size_t later = place_of(int_at(i + ahead));
          if (later < direct_.size()) __builtin_prefetch(&direct_[later]);
        }
        const std::size_t place = place_of(int_at(i));
        if (place >= direct_.size()) continue;
        const row_id& ref = direct_[place];
        if (ref == index_groups::no_key) continue;
        visit(i,
              index_groups::is_group(ref) ? groups_.rows(ref) : std::span<const row_id>(&ref, 1));
      }
    });
  }
  // Where `value` stands in direct_: past its end for a value below the
  // least, as for one above the most.
  std::size_t place_of(std::int32_t value) const {
    return static_cast<std::uint32_t>(value) - static_cast<std::uint32_t>(least_);
  }

  // The right rows whose key equals that of left row `left_row`, ascending;
  // empty when there are none. `same(left_row, right_row)` compares keys
  // whose slots' tags equal `tag`.
  // Requires: `hash` is the hash of left row `left_row`'s key, and `tag`
  // the tag of its slot.
  // Always inlined: the probe loop is made once for each way its matches
  // are collected, and GCC then kept a call to this in each.
  template <bool narrow, class Same>
  [[gnu::always_inline]] std::span<const row_id> find(std::size_t left_row, std::uint64_t hash,
                                                      std::uint32_t tag, Same& same) const {
    for (std::size_t s = home(hash);; s = next(s)) {
      const row_id& ref = ref_at<narrow>(s);
      if (ref == index_groups::no_key) return {};
      if (!tag_is<narrow>(s, tag)) continue;
      if (!index_groups::is_group(ref)) {
        if (same(left_row, ref)) return {&ref, 1};
      } else {
        const std::span<const row_id> rows = groups_.rows(ref);
        if (same(left_row, rows.front())) return rows;
      }
    }
  }

  struct slot {
    std::uint32_t tag;
    row_id ref;
  };
  // The reference in slot `s`, and whether its tag is `tag` (a narrow slot
  // has none, and matches any).
  template <bool narrow>
  const row_id& ref_at(std::size_t s) const {
    if constexpr (narrow) {
      return narrow_slots_[s];
    } else {
      return slots_[s].ref;
    }
  }
  template <bool narrow>
  row_id& ref_at(std::size_t s) {
    return const_cast<row_id&>(static_cast<const hash_index*>(this)->ref_at<narrow>(s));
  }
  template <bool narrow>
  bool tag_is(std::size_t s, std::uint32_t tag) const {
    if constexpr (narrow) {
      return true;
    } else {
      return slots_[s].tag == tag;
    }
  }
  // Asks for the slot a probe with `hash` starts at to be fetched into the
  // cache, so that probes of later rows overlap with the work on this one.
  template <bool narrow>
  [[gnu::always_inline]] void prefetch_slot(std::uint64_t hash) const {
    __builtin_prefetch(&ref_at<narrow>(home(hash)));
  }
  // The first right row of the slot `hash` starts at, to fetch its key
  // ahead. A group's first row takes one read more; row 0 stands in for it
  // (and for a free slot, whose ref is no_key, a group's bit and all).
  template <bool narrow = false>
  row_id row_to_fetch(std::uint64_t hash) const {
    const row_id first = ref_at<narrow>(home(hash));
    return index_groups::is_group(first) ? 0 : first;
  }
  [[gnu::always_inline]] void prefetch_image(std::uint64_t hash) const {
    __builtin_prefetch(&images_[row_to_fetch(hash)]);
  }
  // Asks for the key of that row: the references, or with `texts` the
  // texts.
  template <bool narrow>
  [[gnu::always_inline]] void prefetch_key(std::uint64_t hash, bool texts) const {
    const row_id row = row_to_fetch<narrow>(hash);
    // The slot is not tested first: where half the probes miss (strkey),
    // that branch goes either way as often as not, and each misprediction
    // loses the work queued behind it. A free slot or another key fetches
    // in vain.
    for (const column_view& column : keys_.right_keys) column.prefetch(row, texts);
  }

  static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
  static std::uint32_t value_tag(std::int32_t value) { return static_cast<std::uint32_t>(value); }

  // The slot a key whose hash has `upper` as its upper half starts at:
  // `upper` scaled to the slots, so that slots in order hold ascending
  // upper halves, whatever their number.
  std::size_t home_of_upper(std::uint32_t upper) const {
    return static_cast<std::size_t>((std::uint64_t{upper} * slot_count_) >> 32);
  }
  std::size_t home(std::uint64_t hash) const { return home_of_upper(tag_of(hash)); }
  std::size_t next(std::size_t s) const { return s + 1 == slot_count_ ? 0 : s + 1; }

  // Groups the rows in direct_ where the key is one integer column whose
  // values lie close enough together; returns the keys found, or nothing
  // (and builds nothing) where they do not.
  std::optional<std::size_t> build_direct(std::size_t right_rows, row_groups& key_of);
  // Counts right row `j` in the key `ref` already holds. Rows [0, `seen`)
  // have been looked at: those of no group are a key's first.
  void add_repeat(row_id& ref, std::size_t j, std::size_t seen, std::size_t right_rows,
                  row_groups& key_of);
  // Where the rows' group numbers were dropped: calls place(group, row) for
  // every right row of a group, in order, the references of the keys of
  // rows [first, last) found by find(first, last, references).
  template <class Place, class Find>
  void place_again(std::size_t right_rows, Place place, Find find) const;
  // The references of the keys of right rows [first, last), found by their
  // hashes while the groups are laid out.
  template <bool narrow>
  void find_again(std::size_t first, std::size_t last, row_id* refs) const;
  // Groups the rows (see the constructor), in slots of the kind `narrow`
  // says; returns the keys found.
  template <bool narrow>
  std::size_t build(std::size_t right_rows, std::size_t first_slots, row_groups& key_of);
  // Puts right rows [from, to), the upper halves of whose hashes `uppers`
  // holds from `from` on, in their keys' slots, on up to threads_ threads;
  // `order` holds the numbers of the rows set out by part.
  template <bool narrow>
  void place_stretch(std::size_t from, std::size_t to, const std::uint32_t* uppers,
                     big_vector<row_id>& order, std::size_t right_rows, std::size_t most_slots,
                     std::size_t& key_count, row_groups& key_of);
  // The tag of right row `j`, whose hash has `upper` as its upper half.
  std::uint32_t row_tag(std::size_t j, std::uint32_t upper) const {
    return value_tags_ ? value_tag(keys_.right_keys.front().int_at(j)) : upper;
  }
  // The slot of right row `j`'s key, from the key's home on: the key's, or
  // the free one it would take; or `end`, should the probe reach that slot
  // first (SIZE_MAX for none: the slots wrap).
  template <bool narrow>
  std::size_t key_slot(std::size_t j, std::uint32_t upper, std::uint32_t tag,
                       std::size_t end) const;
  // Gives free slot `s` to right row `j`, the first of a new key.
  template <bool narrow>
  void take_slot(std::size_t s, std::size_t j, std::uint32_t tag, row_groups& key_of);
  // Puts right row `j`, whose hash has `upper` as its upper half, in its
  // key's slot, a new key's or a group's.
  template <bool narrow>
  void place(std::size_t j, std::uint32_t upper, std::size_t seen, std::size_t right_rows,
             std::size_t most_slots, std::size_t& key_count, row_groups& key_of);
  // The upper halves of the hashes of right rows [from, to), into `out`,
  // on up to threads_ threads.
  void hash_uppers(std::size_t from, std::size_t to, std::uint32_t* out) const;
  // Makes `count` free slots.
  template <bool narrow>
  void make_slots(std::size_t count);
  // Moves the keys to `count` slots. Requires: `count` is more than the
  // keys held.
  template <bool narrow>
  void grow(std::size_t count);
  // Asks the budget for `bytes` more.
  void claim(std::uint64_t bytes) const { budget_.require(bytes, "the index of a join"); }

  // Rows hashed at a time ahead of their placing (4 bytes each, and as
  // many again to set them out by part on several threads), and the
  // fewest rows a thread hashes or images: fewer are not worth a thread.
  static constexpr std::size_t hash_stretch_rows = std::size_t{1} << 20;
  static constexpr std::size_t least_part_rows = std::size_t{1} << 15;
  // The fewest rows a thread places: setting the rows out by part, and a
  // round of threads, cost a table of 100,000 rows (wide's) what they save.
  static constexpr std::size_t least_placed_rows = std::size_t{1} << 16;

  const matcher& keys_;
  const key_hasher& hasher_;
  const memory_budget& budget_;
  std::size_t threads_;
  bool text_keys_ = false;   // some key column holds texts
  bool value_tags_ = false;  // one key column of integers, held in the tags
  bool narrow_ = false;      // the slots are narrow_slots_
  std::size_t slot_count_ = 0;
  big_vector<slot> slots_;
  // The slots of an index of a key of several columns over many rows:
  // references alone, 4 bytes a slot, where a tag takes as many again. A
  // probe then compares the keys of every slot it passes, but the index
  // takes half the memory: such an index (a join so far that `result`
  // reads, indexed on all its columns) can be as large as the rows of a
  // join.
  big_vector<row_id> narrow_slots_;
  // The index of a key of one integer column whose values span no more
  // than twice the rows: the reference of each value from the least on, or
  // no_key. A probe reads its value's place, with no hash, and the index
  // takes 4 bytes a value where slots take 16 to 32 a key: tables whose
  // keys number their rows (chain's) are common.
  big_vector<row_id> direct_;
  std::int32_t least_ = 0;
  index_groups groups_;  // the keys of more than one row
  // For a key of one text column, the image of each right row's key
  // (key_image.h), 16 bytes a row: a probe compares the image, one read,
  // where the text takes two far apart in memory (its reference, then its
  // bytes); it serves text keys (strkey). Texts of 16 bytes or more share
  // one image and are compared in full. None for a right operand of more
  // than four rows a key: the texts of its few keys stay in the cache, and
  // the images would take more than its rows' references.
  big_vector<key_image> images_;
};

}  // namespace natjoin

#endif  // NATJOIN_JOIN_HASH_INDEX_H_
