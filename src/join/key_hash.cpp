#include "join/key_hash.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string_view>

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

}  // namespace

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

std::uint64_t key_hasher::hash(const key_columns& keys, std::size_t row) const {
  if (keys.size() == 1 && !keys.front().is_string()) {
    // The commonest key, one integer: a keyed folded multiply, a third of
    // the work of SipHash. Each step multiplies the key word into a 128-bit
    // product and folds its halves together; an integer no other integer
    // shares maps through secret words, so which integers meet on a slot is
    // as unknown as under SipHash.
    const auto x = static_cast<std::uint32_t>(keys.front().int_at(row));
    return fold_multiply(fold_multiply(x ^ v0_, v1_) ^ v2_, v3_);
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

bool same_key(const key_columns& a, std::size_t a_row, const key_columns& b, std::size_t b_row) {
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].is_string()) {
      if (!same_text(a[k].string_at(a_row), b[k].string_at(b_row))) return false;
    } else {
      if (a[k].int_at(a_row) != b[k].int_at(b_row)) return false;
    }
  }
  return true;
}

}  // namespace natjoin
