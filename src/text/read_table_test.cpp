#include "text/read_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "output/write_table.h"
#include "sys/error.h"
#include "table_text.h"
#include "text/plain_row.h"
#include "text/scanner.h"

namespace natjoin {
namespace {

// Reads the block at the start of `text` and returns the registry as
// "name(header)\nrows..." per table, or the error message.
std::string read_block(const std::string& text, std::string* rest = nullptr) {
  warnings warned;
  line_reader lines(text);
  std::string_view header;
  if (!lines.read(header)) return "no header";
  tables registry;
  try {
    read_table(lines, header, registry, warned);
  } catch (const error& e) {
    return e.what();
  }
  std::ostringstream out;
  for (const auto& [name, t] : registry) out << name << testing::text_of(t);
  if (rest) {
    std::string_view line;
    while (lines.read(line)) *rest += std::string(line) + "|";
  }
  return out.str();
}

TEST(ReadTable, LoadsBlocks) {
  const struct {
    std::string block;
    std::string want;
  } cases[] = {
      {"emp(name char(8), dept int)\n'ann', 10\n'bob',20\n",
       "emp(name char(8), dept int)\n'ann',10\n'bob',20\n"},
      {"t(n int)", "t(n int)\n"},
      {"t(n int)\n\n5\n", "t(n int)\n"},
      {"t(a, b int)\n5\n", "t(b int)\n5\n"},
      {"t(a)\n", "t()\n"},
      {"t(a int) extra words (\n1\n", "t(a int)\n1\n"},
      {"t(s char(5x))\n'abcdefgh'\n", "t(s char(5))\n'abcdefgh'\n"},
      {"t(s char (8), u char( 8 ))\n'', 'it's'\n", "t(s char(8), u char(8))\n'','it's'\n"},
      {"t(s char(0007))\n'''\n", "t(s char(7))\n'''\n"},
      {"t(n int)\n1 2\n", "t(n int)\n1\n"},
      {"t(a int, b int)\n1, 2 junk\n3,4)\n", "t(a int, b int)\n1,2\n3,4\n"},
      {"t(n int)\n007   \n2147483647\n", "t(n int)\n7\n2147483647\n"},
      {"t(n int)\r\n1\r\n\r\n", "t(n int)\n1\n"},
      {"t(s char(3))\n'a\r'\r\n", "t(s char(3))\n'a\r'\n"},
      {"t(s char(2147483647))\n", "t(s char(2147483647))\n"},
      {"\tt(n int)\n", "\tt(n int)\n"},
      {"t(a int, B int)\n1,2\n", "t(a int, B int)\n1,2\n"},
      // A name without a type is no column, so it never repeats one.
      {"t(a, a int)\n1\n", "t(a int)\n1\n"},
      {"t(a int, a)\n1\n", "t(a int)\n1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(read_block(c.block), c.want);
  }
}

TEST(ReadTable, WideHeadersKeepEveryColumnApart) {
  // Columns are made in blocks that grow to 4,096: a header past that, with
  // its kinds mixed, reads every column back as its own.
  for (const std::size_t columns : {1, 2, 3, 9000}) {
    SCOPED_TRACE(columns);
    std::string header = "t(";
    std::string first, second;
    for (std::size_t c = 0; c < columns; ++c) {
      const std::string sep = c == 0 ? "" : ",";
      const std::string n = std::to_string(c);
      header += (c == 0 ? "" : ", ") + ("c" + n) + (c % 3 == 2 ? " char(2)" : " int");
      first += sep + (c % 3 == 2 ? "'" + n + "'" : n);
      second += sep + (c % 3 == 2 ? "'x'" : std::to_string(c * 7));
    }
    header += ")";
    const std::string want = header + "\n" + first + "\n" + second + "\n";
    EXPECT_EQ(read_block(want), want);
  }
}

TEST(ReadTable, StopsAtTheSeparatorLine) {
  for (const char* separator : {"", "   "}) {
    SCOPED_TRACE(separator);
    std::string rest;
    EXPECT_EQ(read_block("t(n int)\n1\n" + std::string(separator) + "\nnext\n", &rest),
              "t(n int)\n1\n");
    EXPECT_EQ(rest, "next|");
  }
  std::string rest;
  EXPECT_EQ(read_block("t(n int)\n1\n \t\n", &rest), "read_table: syntax error");
}

TEST(ReadTable, ReportsMalformedBlocks) {
  const struct {
    std::string block;
    const char* want;
  } cases[] = {
      {"5(a int)", "scanner: failed assert"},
      {"int(a int)", "scanner: failed assert"},
      {"(a int)", "scanner: failed assert"},
      {"t a int", "scanner: failed expect"},
      {"t()", "scanner: failed assert"},
      {"t(int int)", "scanner: failed assert"},
      {"t(a int,)", "scanner: failed assert"},
      {"t(", "scanner: failed assert"},
      {"t(   ", "scanner: failed expect"},
      {"t(a float)", "scanner: failed expect"},
      {"t(a int b int)", "scanner: failed expect"},
      {"t(a char 8)", "scanner: failed expect"},
      {"t(a char(-1))", "scanner: failed assert"},
      {"t(a char(8)", "scanner: failed expect"},
      {"t(a char(8]", "scanner: failed expect"},
      {"t(a int", "scanner: failed expect"},
      {"t(a char(2147483648))", "scanner: number out of range"},
      {"t(a int, a int)", "read_table: duplicate column name"},
      {"t(a int, b, a char(3)", "read_table: duplicate column name"},
      {"t(a char(99999999999), a char(3))", "scanner: number out of range"},
      {"t(a int, a int, b float)", "read_table: duplicate column name"},
      {"t(a int, a int, b char(99999999999))", "read_table: duplicate column name"},
      {"t(a int, b float, a int)", "scanner: failed expect"},
      {"t(a int)\n-3\n", "read_table: syntax error"},
      {"t(a int)\nx\n", "read_table: syntax error"},
      {"t(a int)\n\t5\n", "read_table: syntax error"},
      {"t(a int)\n1,\n", "read_table: syntax error"},
      {"t(a int, b int)\n1, 2, junk\n", "read_table: syntax error"},
      {"t(a int)\n'a b'\n", "read_table: syntax error"},
      {"t(a int)\n(1)\n", "read_table: syntax error"},
      {"t(a int)\nu(b int)\n", "read_table: syntax error"},
      {"t(a int)\n'5'\n", "ints: Type error"},
      {"t(a char(3))\n5\n", "chars: Type error"},
      {"t(a int)\n1, 2\n", "read_table: too many values"},
      {"t(a)\n1\n", "read_table: too many values"},
      {"t(a)\nx\n", "read_table: syntax error"},
      {"t(a int)\n1, 99999999999\n", "read_table: too many values"},
      {"t(a int)\n1, junk\n", "read_table: syntax error"},
      {"t(a char(1))\n99999999999\n", "scanner: number out of range"},
      {"t(a int, b int)\n1\n", "read_table: too few values"},
      {"t(a int, b int)\n1 2\n", "read_table: too few values"},
      {"t(a int, b int)\n1, 2\n3\n", "read_table: too few values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(read_block(c.block), c.want);
  }
}

TEST(ReadTable, FirstRepeatedNameInHeaderOrderIsReported) {
  // 'b' repeats first in name order, 'a' first in the header.
  const std::string header = "t(b int, a int, c, a char(2), b int)";
  line_reader lines(header);
  tables registry;
  warnings warned;
  try {
    read_table(lines, header, registry, warned);
    ADD_FAILURE() << "no error";
  } catch (const error& e) {
    EXPECT_EQ(e.where().at, header.data() + header.find("a char"));
    EXPECT_EQ(e.where().text, "column 'a' is declared twice in table 't'");
  }
  EXPECT_TRUE(registry.empty());
}

// A long block is read in parts by several threads, those after the first
// taking the plain rows of theirs. Whatever lines any part holds, the
// table, warnings (in order), error (the first in the text, at the same
// place) and the lines after the block must be those of one thread.
TEST(ReadTable, ThreadsReadWhatOneReads) {
  constexpr int rows = 40000;  // past the second thread's threshold
  const struct {
    const char* what;
    std::vector<std::pair<int, std::string>> lines;  // replaced row lines
  } cases[] = {
      {"plain rows only", {}},
      {"spaces, an empty text, CR LF", {{20000, "  7 ,''  "}, {35000, "8, 'x'\r"}}},
      {"a warning in each half", {{100, "5x, 'a'"}, {30000, "6 junk, 'b'"}, {30001, "1, 'c' d"}}},
      {"a long number in the second half", {{30000, "0000000000042, 'a'"}}},
      {"an error in the second half", {{30000, "1, 2, 3"}}},
      {"errors in both halves", {{100, "'a', 1"}, {30000, "1"}}},
      {"a number too large late", {{39999, "2147483648, 'a'"}}},
      {"a text where a number goes", {{25000, "'1', 'a'"}}},
      {"the last row", {{rows - 1, "9, 'last' trailing"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "t(n int, s char(4))\n";
    for (int r = 0; r < rows; ++r) {
      const auto replaced = std::find_if(c.lines.begin(), c.lines.end(),
                                         [&](const auto& line) { return line.first == r; });
      text += replaced != c.lines.end() ? replaced->second
                                        : std::to_string(r) + ", 'v" + std::to_string(r % 7) + "'";
      text += '\n';
    }
    text += "\nu(x int)\n1\n";
    std::map<std::size_t, std::string> outcome;
    std::map<std::size_t, std::vector<std::string>> notes;
    for (const std::size_t threads : {1, 2, 3, 15}) {
      std::string& got = outcome[threads];
      warnings warned;
      line_reader lines(text);
      std::string_view header;
      lines.read(header);
      tables registry;
      try {
        read_table(lines, header, registry, warned, threads);
        got = testing::text_of(registry.at("t"));
        std::string_view line;
        while (lines.read(line)) got += std::string(line) + "|";
      } catch (const error& e) {
        got = std::string(e.what()) + " at " + std::to_string(e.where().at - text.data()) + ": " +
              e.where().text;
      }
      for (const warning& w : warned.shown()) {
        notes[threads].push_back(std::to_string(w.where.at - text.data()) + ": " + w.where.text);
      }
    }
    for (const std::size_t threads : {2, 3, 15}) {
      SCOPED_TRACE(threads);
      EXPECT_EQ(outcome[threads], outcome[1]);
      EXPECT_EQ(notes[threads], notes[1]);
    }
  }
}

// A block past a megabyte has its lines counted in parts of the text after
// its first megabyte, each by a thread that stops when the block ends in a
// part before. Wherever the block ends (in the first part, right at a
// split, in a later part, at the end of the text), the table and the lines
// after it are those that one thread reads. (The cases are placed for two
// halves.)
TEST(ReadTable, LongBlocksCountedInPartsReadAsInOne) {
  // Rows of 16 bytes, so that the end of a block lands where it is put.
  const auto rows = [](const char* name, int count) {
    std::string text = std::string(name) + "(n int, s char(4))\n";
    char row[32];
    for (int r = 0; r < count; ++r) {
      std::snprintf(row, sizeof row, "%08d, 'v%02d'\n", r, r % 97);
      text += row;
    }
    return text;
  };
  constexpr int long_rows = 100000;  // 1.6 MB: its first megabyte, then halves of the rest
  // t's rows after its first megabyte (the line that reaches past it is in
  // it). With k rows in the block after t, the split falls at t's last row
  // line for k = rest - 4, at the empty line after it for k = rest - 3 and
  // rest - 2, and past the next header for k = rest - 1.
  constexpr int rest = long_rows - (1 << 20) / 16 - 1;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"to the end of the text", ""},
      {"then a small block", "\nu(x int)\n1\n"},
      {"then a long block", "\n" + rows("u", 4 * long_rows)},
      {"then a blank line of spaces and CR", "   \r\n" + rows("u", long_rows)},
      {"its last row the first of the second half", "\n" + rows("u", rest - 4)},
      {"the empty line after it the first of the second half", "\n" + rows("u", rest - 3)},
      {"the same, the split found a line earlier", "\n" + rows("u", rest - 2)},
      {"the next header in the first half", "\n" + rows("u", rest - 1)},
  };
  for (const auto& [what, after] : cases) {
    SCOPED_TRACE(what);
    const std::string text = rows("t", long_rows) + after;
    std::map<std::size_t, std::string> outcome;
    for (const std::size_t threads : {1, 2, 3, 15}) {
      warnings warned;
      line_reader lines(text);
      std::string_view header;
      lines.read(header);
      tables registry;
      read_table(lines, header, registry, warned, threads);
      outcome[threads] =
          testing::text_of(registry.at("t")) + "|" + std::string(lines.rest().substr(0, 40));
      EXPECT_EQ(registry.at("t").row_count(), std::size_t{long_rows});
    }
    for (const std::size_t threads : {2, 3, 15}) EXPECT_EQ(outcome[threads], outcome[1]) << threads;
  }
}

// A row line read without the scanner must give what the scanner reads:
// when the plain reading takes a line, the scanner finds the same values,
// each of its column's type, with nothing after a number's digits; and
// every line the scanner reads so, with numbers of up to nine digits and
// texts without a quote within, the plain reading takes. Lines of random bytes from those that
// matter (digits, quotes, the four that end a word, letters, tabs), for an int column followed by a
// text column and the other way round.
TEST(ReadTable, PlainRowsReadAsTheScannerReadsThem) {
  std::mt19937 rng(20261215);
  constexpr char bytes[] = "0123456789'''  ,,,()ab\t";
  for (const bool int_first : {true, false}) {
    for (int round = 0; round < 200000; ++round) {
      std::string line(rng() % 24, ' ');
      for (char& c : line) c = bytes[rng() % (sizeof bytes - 1)];
      ints numbers;
      std::int32_t* const number_values = numbers.start_fill(1);
      strings texts(8);
      texts.start_fill(1, line.data(), line.data() + line.size(), 5);
      const column_target number{&numbers, number_values, nullptr};
      const column_target text{nullptr, nullptr, &texts};
      const std::vector<column_target> targets =
          int_first ? std::vector{number, text} : std::vector{text, number};
      const bool plain = read_plain_row(line, targets, 0);

      // The scanner's reading: values of the columns' types, and whether
      // every number has at most nine digits and nothing after them.
      scanner scan(line);
      bool clean = true;
      std::int32_t got_number = 0;
      std::string_view got_text;
      for (std::size_t k = 0; k < 2 && clean; ++k) {
        if (k > 0) clean = scan.accept(tok_comma);
        if (!clean) break;
        const bool wants_number = (k == 0) == int_first;
        if (wants_number && scan.kind == tok_number && scan.text().size() <= 9) {
          got_number = scan.number();
          clean = scan.number_tail() == nullptr;
        } else if (!wants_number && scan.kind == tok_string) {
          got_text = scan.string_value();
          clean = got_text.find('\'') == std::string_view::npos;  // a quote within: warned of
        } else {
          clean = false;
        }
        scan.next();
      }
      // Spaces at the end leave the scanner an empty word before its end.
      clean = clean && (scan.kind == tok_end || (scan.kind == tok_ident && scan.text().empty()));
      ASSERT_EQ(plain, clean) << "[" << line << "]";
      if (plain) {
        ASSERT_EQ(numbers.int_at(0), got_number) << "[" << line << "]";
        ASSERT_EQ(texts.text(0), got_text) << "[" << line << "]";
      }
    }
  }
}

TEST(ReadTable, LaterBlockOfTheSameNameReplacesTheFirst) {
  const std::string text = "t(a int)\n1\n\nt(b char(2))\n'x'\n";
  line_reader lines(text);
  tables registry;
  warnings warned;
  std::string_view header;
  lines.read(header);
  read_table(lines, header, registry, warned);
  ASSERT_FALSE(registry.at("t").kept().empty());
  const std::weak_ptr<const void> first = registry.at("t").kept().front();
  lines.read(header);
  read_table(lines, header, registry, warned);
  EXPECT_TRUE(first.expired());
  ASSERT_EQ(registry.size(), 1U);
  EXPECT_EQ(testing::text_of(registry.at("t")), "(b char(2))\n'x'\n");
}

}  // namespace
}  // namespace natjoin
