// Random table blocks for checking a fold against the nested loop.
#ifndef NATJOIN_TESTS_RANDOM_BLOCKS_H_
#define NATJOIN_TESTS_RANDOM_BLOCKS_H_

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace natjoin::testing {

// A block named `name` of up to `most_rows` - 1 rows over the columns a, b,
// c and B, each there or not: mostly int, now and then a text, so that two
// blocks may clash on a name; with none of them, a header of a name alone,
// a table without columns. Values come from small ranges, so that keys
// repeat and groups of matches are long; texts of 0 to 17 bytes share long
// prefixes, so that keys of every length, the empty text and whole 8-byte
// words included, compare and hash on all their bytes. The block ends with
// its empty line.
inline std::string random_block(std::mt19937& random, const std::string& name,
                                unsigned most_rows = 7) {
  const auto pick = [&](unsigned n) { return random() % n; };
  std::string header = name + "(";
  std::vector<bool> is_text;
  for (const char* column : {"a", "b", "c", "B"}) {
    if (pick(2) == 0) continue;
    if (!is_text.empty()) header += ", ";
    const bool text = pick(5) == 0;
    header += std::string(column) + (text ? " char(3)" : " int");
    is_text.push_back(text);
  }
  if (is_text.empty()) return header + "z)\n\n";
  std::string block = header + ")\n";
  const unsigned rows = pick(most_rows);
  for (unsigned r = 0; r < rows; ++r) {
    for (std::size_t k = 0; k < is_text.size(); ++k) {
      if (k > 0) block += ", ";
      const std::string text =
          std::string(pick(3) * 8, 'p') +
          (pick(3) == 0 ? "" : std::string(1, static_cast<char>('x' + pick(2))));
      block += is_text[k] ? "'" + text + "'" : std::to_string(pick(3));
    }
    block += "\n";
  }
  return block + "\n";
}

}  // namespace natjoin::testing

#endif  // NATJOIN_TESTS_RANDOM_BLOCKS_H_
