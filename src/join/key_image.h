// A join key in 16 bytes, for comparing keys without reading their texts.
#ifndef NATJOIN_JOIN_KEY_IMAGE_H_
#define NATJOIN_JOIN_KEY_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "join/text_words.h"
#include "model/table.h"

namespace natjoin {

// A key value in 16 bytes, equal exactly when the values are equal, for a
// text of up to 15 bytes or an integer. Longer texts share one image, which
// tells only that the text must be compared in full.
struct key_image {
  std::uint64_t low;
  std::uint64_t high;

  static key_image of(const column_view& column, std::size_t row);
  bool is_long() const { return high == long_text; }
  bool operator==(const key_image&) const = default;

  static constexpr std::uint64_t long_text = ~std::uint64_t{0};
};

inline key_image key_image::of(const column_view& column, std::size_t row) {
  key_image image{0, 0};
  if (!column.is_string()) {
    image.low = static_cast<std::uint32_t>(column.int_at(row));
    return image;
  }
  const std::string_view text = column.string_at(row);
  if (text.size() >= sizeof image) {
    image.high = long_text;
    return image;
  }
  // The bytes in order, zero after them, and the length in the last byte:
  // built from whole words rather than copied byte by byte into a buffer,
  // whose bytes the words read back from it would wait for.
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n >= sizeof image.low) {
    std::memcpy(&image.low, p, sizeof image.low);
    if (n > sizeof image.low) image.high = tail_word(p + sizeof image.low, n - sizeof image.low);
  } else if (n > 0) {
    image.low = tail_word(p, n);
  }
  image.high |= std::uint64_t{n} << 56;
  return image;
}

}  // namespace natjoin

#endif  // NATJOIN_JOIN_KEY_IMAGE_H_
