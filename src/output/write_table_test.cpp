#include "output/write_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>

#include "join/fold.h"
#include "join/fold_plan.h"
#include "output/parallel_output.h"
#include "output/write_output_file.h"
#include "table_text.h"

namespace natjoin {
namespace {

TEST(Writer, WritesHeaderByPositionAndRowsByValue) {
  table t;
  auto id = std::make_shared<ints>();
  auto name = std::make_shared<strings>(8);
  for (const int v : {1, -5, 2147483647}) id->push_int(v);
  for (const char* v : {"ann", "", "it's"}) name->push_string(v);
  t.add_column("id", id);
  t.add_column("name", name);
  EXPECT_EQ(testing::text_of(t), "(id int, name char(8))\n1,'ann'\n-5,''\n2147483647,'it's'\n");
  EXPECT_EQ(testing::text_of(table{}), "()\n");
}

TEST(Writer, SmallSinkSplitsLongValuesCorrectly) {
  table t;
  auto text = std::make_shared<strings>(1);
  const std::string long_value(10000, 'v');
  text->push_string(long_value);
  text->push_string("s");
  t.add_column("t", text);
  std::ostringstream out;
  text_sink sink(out, 16);
  testing::whole_table(t).write(sink);
  sink.flush();
  EXPECT_EQ(out.str(), "(t char(1))\n'" + long_value + "'\n's'\n");
}

TEST(Sink, CopiesTextsOfEveryLengthWhateverRoomIsLeft) {
  std::string source;
  for (int k = 0; k < 40; ++k) source += static_cast<char>('a' + k % 26);
  for (const std::size_t capacity : {std::size_t{3}, std::size_t{17}, std::size_t{4096}}) {
    std::ostringstream out;
    text_sink sink(out, capacity);
    std::string expected;
    for (std::size_t n = 0; n <= source.size(); ++n) {
      // The text ends at byte n and starts at n % 7, so both its start and the room left in the
      // sink vary: n = 10 takes 7 bytes from offset 3.
      const std::string_view text = std::string_view(source).substr(n % 7, n - n % 7);
      sink.append_quoted(text);
      sink.append(text);
      expected += "'" + std::string(text) + "'" + std::string(text);
    }
    sink.flush();
    EXPECT_EQ(out.str(), expected) << "capacity " << capacity;
  }
}

// A table of `rows` rows (k, text), and the one text longer than a
// thread's buffer at row `long_row` (if any).
table numbered_rows(std::size_t rows, std::size_t long_row = static_cast<std::size_t>(-1)) {
  table t;
  auto k = std::make_shared<ints>();
  auto text = std::make_shared<strings>(0);
  for (std::size_t r = 0; r < rows; ++r) {
    // Starting at -7 makes the first seven keys negative, so the lines differ in length from the
    // first rows on.
    k->push_int(static_cast<std::int32_t>(r) - 7);
    // The default `long_row` is the largest std::size_t, which no row number reaches, so no long
    // text is made.
    text->push_string(r == long_row ? std::string(3 << 20, 'x') : "t" + std::to_string(r % 13));
  }
  t.add_column("k", k);
  t.add_column("text", text);
  return t;
}

// Writes the output of join(a) for the table `t` as a run does, the rows
// streamed on `threads` threads.
void write_streamed(std::string_view query, const table& t, std::size_t threads,
                    std::ostream& out) {
  tables registry;
  registry["a"] = t;
  const std::vector<std::string> names = {"a"};
  const join_line line{names, {}};
  const join_context context{key_hasher(1, 2), memory_budget(memory_limits{}), threads};
  warnings warned;
  fold folded(registry, line, context, warned);
  streamed_output(query, folded, threads).write(out);
}

// The whole output text of `query` and `t`, written on one thread.
std::string written_in_one_thread(std::string_view query, const table& t) {
  std::ostringstream out;
  text_sink sink(out);
  const testing::whole_table result(t);
  sink.append(query);
  write_output_head(sink, query, result.writer());
  result.writer().write_rows(sink, 0, result.rows());
  sink.flush();
  return out.str();
}

TEST(ParallelOutput, SameTextForAnyThreadCount) {
  // 18,724 rows make a piece here on up to three threads (256 KiB at 14
  // bytes a row: 7 and a comma for k, a text of 2 bytes in quotes, a line
  // feed, and one), and a second thread starts at eight pieces: the counts
  // fall on, before and after the edges of pieces and of a second thread.
  struct shape {
    std::size_t rows;
    std::size_t long_row;
  };
  for (const shape s : {shape{0, 0}, shape{1, 5}, shape{18724, 5}, shape{18725, 18724},
                        shape{149792, 149791}, shape{149793, 60000}, shape{300000, 0}}) {
    const table t = numbered_rows(s.rows, s.long_row);
    for (const std::string_view query : {"join(a)\na(k int)\n1\n", "join(a)"}) {
      const std::string expected = written_in_one_thread(query, t);
      for (const std::size_t threads : {1, 2, 3, 8}) {
        std::ostringstream out;
        write_streamed(query, t, threads, out);
        EXPECT_TRUE(out.str() == expected) << s.rows << " rows, " << threads << " threads";
      }
    }
  }
}

// Takes `limit` bytes, then fails every write.
class full_after : public std::streambuf {
 public:
  explicit full_after(std::size_t limit) : limit_(limit) {}
  std::string taken;

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    // `taken` never grows past `limit_`, so the subtraction cannot wrap. At limit 3, a write of 8
    // bytes returns 3, and the short count makes the stream set its bad bit.
    const auto n = std::min(static_cast<std::size_t>(size), limit_ - taken.size());
    taken.append(data, n);
    return static_cast<std::streamsize>(n);
  }

 private:
  std::size_t limit_;
};

TEST(ParallelOutput, FailedWriteStopsEveryThread) {
  const table t = numbered_rows(200000);
  const std::string expected = written_in_one_thread("join(a)\n", t);
  // The limits fail the first byte, a byte within the 8-byte query, and one far into the rows.
  for (const std::size_t limit : {std::size_t{0}, std::size_t{3}, std::size_t{700000}}) {
    full_after buf(limit);
    std::ostream out(&buf);
    write_streamed(expected.substr(0, 8), t, 2, out);
    EXPECT_TRUE(out.bad());
    // Equality with the prefix shows that the bytes arrived in order and without a gap up to the
    // limit.
    EXPECT_EQ(buf.taken, expected.substr(0, limit));
  }
}

}  // namespace
}  // namespace natjoin
