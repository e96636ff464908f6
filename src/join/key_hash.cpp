#include "join/key_hash.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string_view>

#include "join/text_words.h"

namespace natjoin {
namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

__extension__ using uint128 = unsigned __int128;  // GCC and Clang have it

// The two halves of the 128-bit product, folded into one word.
std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
  const uint128 product = static_cast<uint128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// The running state of one hash.
struct sip_state {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  // One compression round per word, three to finish: SipHash-1-3.
  void add(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }

  std::uint64_t finish() {
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }

  void add_text(std::string_view text) {
    const char* p = text.data();
    std::size_t n = text.size();
    add(n);  // the length first: no key is a prefix of another's words
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      add(word);
    }
    if (n > 0) {
      std::uint64_t word = 0;
      std::memcpy(&word, p, n);
      add(word);
    }
  }
};

// The lanes of eight keys, hashed side by side: words of eight keys at once,
// in as many vector registers as the processor's width takes (GCC's and
// Clang's vector extension). Rotations and rounds work in place: a vector
// is never passed by value, whose convention differs between processors.
constexpr std::size_t lane_count = key_hasher::batch;

// `bytes` of 64-bit lanes: 16 for the baseline's registers, 32 for AVX2's,
// 64 for AVX-512's. The compiler splits a vector wider than the registers
// through memory, which on a processor with AVX2 alone makes strkey's
// hashing take longer than its probes: each width is used only where the
// processor has it.
template <std::size_t bytes>
struct vectors;
template <>
struct vectors<16> {
  using lanes = std::uint64_t __attribute__((vector_size(16)));
  using signed_lanes = std::int64_t __attribute__((vector_size(16)));
};
template <>
struct vectors<32> {
  using lanes = std::uint64_t __attribute__((vector_size(32)));
  using signed_lanes = std::int64_t __attribute__((vector_size(32)));
};
template <>
struct vectors<64> {
  using lanes = std::uint64_t __attribute__((vector_size(64)));
  using signed_lanes = std::int64_t __attribute__((vector_size(64)));
};

template <int b, class V>
[[gnu::always_inline]] inline void rotate(V& x) {
  x = (x << b) | (x >> (64 - b));
}

// sip_state's round and words, in every lane at once.
template <class V>
struct sip_lanes {
  V v0, v1, v2, v3;

  [[gnu::always_inline]] void round() {
    v0 += v1;
    rotate<13>(v1);
    v1 ^= v0;
    rotate<32>(v0);
    v2 += v3;
    rotate<16>(v3);
    v3 ^= v2;
    v0 += v3;
    rotate<21>(v3);
    v3 ^= v0;
    v2 += v1;
    rotate<17>(v1);
    v1 ^= v2;
    rotate<32>(v2);
  }

  // Adds each lane's word in the lanes where `take` is all ones; the others
  // keep their state.
  [[gnu::always_inline]] void add(const V& word, const V& take) {
    sip_lanes next{v0, v1, v2, v3 ^ word};
    next.round();
    next.v0 ^= word;
    v0 = (next.v0 & take) | (v0 & ~take);
    v1 = (next.v1 & take) | (v1 & ~take);
    v2 = (next.v2 & take) | (v2 & ~take);
    v3 = (next.v3 & take) | (v3 & ~take);
  }
};

// The most words a key may have to be hashed in lanes; one with more is
// hashed alone. A text of up to 56 bytes fits.
constexpr std::size_t max_words = 8;

// The words of up to eight keys, by word and then by lane.
struct lane_words {
  alignas(64) std::uint64_t at[max_words][lane_count];
  alignas(64) std::int64_t count[lane_count];  // a lane's words
  std::size_t most = 0;                        // the most words of a lane
};

// Hashes each lane's words from the state `start` into `out`, in vectors of
// `bytes`. Always inlined, so that each caller below compiles it for its
// own processor.
template <std::size_t bytes>
[[gnu::always_inline]] inline void hash_lanes(const std::uint64_t (&start)[4],
                                              const lane_words& words, std::uint64_t* out) {
  using lanes = typename vectors<bytes>::lanes;
  using signed_lanes = typename vectors<bytes>::signed_lanes;
  constexpr std::size_t width = bytes / sizeof(std::uint64_t);
  static_assert(lane_count % width == 0);
  // A vector at a time: two side by side, their rounds interleaved, no
  // longer fitted AVX2's registers.
  for (std::size_t first = 0; first < lane_count; first += width) {
    const lanes none{};  // a scalar added to it is put in every lane
    sip_lanes<lanes> s{none + start[0], none + start[1], none + start[2], none + start[3]};
    signed_lanes count;
    std::memcpy(&count, words.count + first, sizeof count);
    for (std::size_t k = 0; k < words.most; ++k) {
      lanes word;
      std::memcpy(&word, words.at[k] + first, sizeof word);
      // A comparison of lanes: all ones where true.
      s.add(word, reinterpret_cast<lanes>(count > static_cast<std::int64_t>(k)));
    }
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    const lanes hash = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    std::memcpy(out + first, &hash, sizeof hash);
  }
}

#if defined(__x86_64__)
[[gnu::target("avx512f")]] void hash_lanes_avx512(const std::uint64_t (&start)[4],
                                                  const lane_words& words, std::uint64_t* out) {
  hash_lanes<64>(start, words, out);
}

[[gnu::target("avx2")]] void hash_lanes_avx2(const std::uint64_t (&start)[4],
                                             const lane_words& words, std::uint64_t* out) {
  hash_lanes<32>(start, words, out);
}

enum class lane_code { baseline, avx2, avx512 };

lane_code best_lane_code() {
  __builtin_cpu_init();  // may run before the library's own initialisation
  if (__builtin_cpu_supports("avx512f") != 0) return lane_code::avx512;
  if (__builtin_cpu_supports("avx2") != 0) return lane_code::avx2;
  return lane_code::baseline;
}
#endif

void hash_lanes_here(const std::uint64_t (&start)[4], const lane_words& words, std::uint64_t* out) {
#if defined(__x86_64__)
  static const lane_code code = best_lane_code();
  if (code == lane_code::avx512) {
    hash_lanes_avx512(start, words, out);
    return;
  }
  if (code == lane_code::avx2) {
    hash_lanes_avx2(start, words, out);
    return;
  }
#endif
  hash_lanes<16>(start, words, out);
}

// Puts the words of row `row`'s key in lane `lane`, as hash() adds them,
// and sets the lane's count. Returns false, leaving the count as it was,
// when they are more than max_words.
bool gather(const key_columns& keys, std::size_t row, std::size_t lane, lane_words& words) {
  std::size_t k = 0;
  const auto put = [&](std::uint64_t word) {
    if (k == max_words) return false;
    words.at[k++][lane] = word;
    return true;
  };
  for (const column_view& column : keys) {
    if (!column.is_string()) {
      if (!put(static_cast<std::uint32_t>(column.int_at(row)))) return false;
      continue;
    }
    const std::string_view text = column.string_at(row);
    const char* p = text.data();
    std::size_t n = text.size();
    if (k + 1 + (n + 7) / 8 > max_words) return false;
    put(n);
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      put(word);
    }
    if (n > 0) put(tail_word(p, n));
  }
  words.count[lane] = static_cast<std::int64_t>(k);
  words.most = std::max(words.most, k);
  return true;
}

}  // namespace

void key_hasher::hash_batch(const key_columns& keys, std::size_t first, std::size_t count,
                            std::uint64_t* out) const {
  if (keys.size() == 1 && !keys.front().is_string()) {
    const column_view& column = keys.front();
    for (std::size_t k = 0; k < count; ++k) out[k] = int_hash(column.int_at(first + k));
    return;
  }
  lane_words words;
  std::fill(std::begin(words.count), std::end(words.count), 0);
  bool alone[lane_count] = {};
  for (std::size_t lane = 0; lane < count; ++lane)
    alone[lane] = !gather(keys, first + lane, lane, words);
  // Words past a lane's count go unread (the lane keeps its state), but
  // they are set, so that every lane computes on defined values.
  for (std::size_t k = 0; k < words.most; ++k) {
    for (std::size_t lane = 0; lane < lane_count; ++lane) {
      if (static_cast<std::int64_t>(k) >= words.count[lane]) words.at[k][lane] = 0;
    }
  }
  const std::uint64_t start[4] = {v0_, v1_, v2_, v3_};
  alignas(64) std::uint64_t hashes[lane_count];
  hash_lanes_here(start, words, hashes);
  for (std::size_t lane = 0; lane < count; ++lane) {
    out[lane] = alone[lane] ? hash(keys, first + lane) : hashes[lane];
  }
}

key_hasher::key_hasher(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

key_hasher key_hasher::from_system() {
  std::uint64_t key[2] = {0, 0};
  auto* bytes = reinterpret_cast<unsigned char*>(key);
  std::size_t got = 0;
  while (got < sizeof key) {
    const ssize_t n = ::getrandom(bytes + got, sizeof key - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof key) {
    // No random source: the clock and the process still differ from run to
    // run, which is all the join needs to stay out of a prepared collision.
    key[0] ^= static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    key[1] ^= static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
              reinterpret_cast<std::uintptr_t>(&got);
  }
  return {key[0], key[1]};
}

// The commonest key, one integer: a keyed folded multiply, a third of the
// work of SipHash. Each step multiplies the key word into a 128-bit product
// and folds its halves together; an integer no other integer shares maps
// through secret words, so which integers meet on a slot is as unknown as
// under SipHash.
std::uint64_t key_hasher::int_hash(std::int32_t value) const {
  const auto x = static_cast<std::uint32_t>(value);
  return fold_multiply(fold_multiply(x ^ v0_, v1_) ^ v2_, v3_);
}

std::uint64_t key_hasher::hash(const key_columns& keys, std::size_t row) const {
  if (keys.size() == 1 && !keys.front().is_string()) {
    return int_hash(keys.front().int_at(row));
  }
  sip_state s{v0_, v1_, v2_, v3_};
  for (const column_view& column : keys) {
    if (column.is_string()) {
      s.add_text(column.string_at(row));
    } else {
      s.add(static_cast<std::uint32_t>(column.int_at(row)));
    }
  }
  return s.finish();
}

}  // namespace natjoin
