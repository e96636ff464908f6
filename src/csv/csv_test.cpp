#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "csv/csv_reader.h"
#include "sys/scoped_fd.h"

namespace natjoin {
namespace {

// A file in memory that holds `text`.
scoped_fd file_of(const std::string& text) {
  scoped_fd fd(::memfd_create("csv", MFD_CLOEXEC));
  EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return fd;
}

// The records of `text`, each as its fields' texts.
std::vector<std::vector<std::string>> records_of(const std::string& text, char delimiter = ',') {
  std::vector<std::vector<std::string>> records;
  const scoped_fd file = file_of(text);
  csv_reader reader(file.get(), delimiter);
  reader.restart(0);
  std::vector<csv_field> fields;
  while (reader.next(fields)) {
    auto& record = records.emplace_back();
    for (const csv_field& f : fields) record.emplace_back(f.text);
  }
  return records;
}

using records = std::vector<std::vector<std::string>>;

TEST(CsvReader, RecordsAsRfc4180AndSpreadsheetsWriteThem) {
  const struct {
    const char* name;
    std::string text;
    records want;
  } cases[] = {
      {"plain, with and without a last line feed", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"CR LF", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"a carriage return alone, and CR CR LF, end a record",
       "a,b\r1,2\r\r\n3,4\r\r5",
       {{"a", "b"}, {"1", "2"}, {"3", "4"}, {""}, {"5"}}},
      {"quoted commas, doubled quotes, line breaks",
       "\"x,y\",\"say \"\"hi\"\"\",\"p\r\nq\"\n",
       {{"x,y", "say \"hi\"", "p\r\nq"}}},
      {"a byte-order mark",
       "\xef\xbb\xbf"
       "a\n1\n",
       {{"a"}, {"1"}}},
      {"empty fields and an empty line", "a,,\n\n", {{"a", "", ""}, {""}}},
      {"a quote inside a field, text after a closing quote", "ab\"c,\"d\"e\n", {{"ab\"c", "de"}}},
      {"an unclosed quote ends with the file", "\"abc\n", {{"abc\n"}}},
      {"a carriage return alone stays in quotes", "\"a\rb\"\n", {{"a\rb"}}},
      {"copied fields, then more fields than any record before",
       "x\n\"a\"\"b\",\"c\"\"d\",e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t,u\n",
       {{"x"},
        {"a\"b", "c\"d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s",
         "t", "u"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(records_of(c.text), c.want);
  }
}

// Fields view the reader's block of 1 MiB where they can: a record cut by
// the block's end, quoted or not, must read as any other.
TEST(CsvReader, RecordsAcrossBlocksReadTheSame) {
  for (const std::size_t pad : {0, 1, 2, 7}) {
    SCOPED_TRACE(pad);
    std::string text(pad, 'p');
    text += "\n";
    records want = {{std::string(pad, 'p')}};
    for (int k = 0; text.size() < (std::size_t{3} << 20); ++k) {
      const std::string n = std::to_string(k);
      text += "a" + n + ",\"q\"\"" + n + "\",\"x\ny" + n + "\",\"z\r" + n + "\"\r\n" + n + "\r\r\n";
      want.push_back({"a" + n, "q\"" + n, "x\ny" + n, "z\r" + n});
      want.push_back({n});
    }
    EXPECT_TRUE(records_of(text) == want);
  }
}

// Other delimiters: a tab or a semicolon ends a field as a comma does, and
// a comma is then a byte of the field.
TEST(CsvReader, FieldsSeparatedByAnotherDelimiter) {
  EXPECT_EQ(records_of("a\tb\n1,5\t\"x\ty\"\n", '\t'), (records{{"a", "b"}, {"1,5", "x\ty"}}));
  EXPECT_EQ(records_of("a;b\r\n1,5;2\r\n", ';'), (records{{"a", "b"}, {"1,5", "2"}}));
}

// Where each field starts, for messages: its line and byte column; what
// it was read as; and lines passed above a header.
TEST(CsvReader, FieldsKnowWhereTheyStartAndHowTheyWereRead) {
  const scoped_fd file = file_of("skip\rme\na,bb\n\"x\ny\",z\r\"open\nq");
  csv_reader reader(file.get(), ',');
  reader.restart(0);
  ASSERT_TRUE(reader.skip_lines(2));
  std::vector<csv_field> fields;
  ASSERT_TRUE(reader.next(fields));
  EXPECT_EQ(fields[1].line, 3U);
  EXPECT_EQ(fields[1].column, 3U);
  ASSERT_TRUE(reader.next(fields));
  EXPECT_EQ(fields[0].line, 4U);
  EXPECT_EQ(fields[0].flags & csv_field::quoted, csv_field::quoted);
  EXPECT_EQ(fields[1].line, 5U);
  ASSERT_TRUE(reader.next(fields));
  EXPECT_EQ(fields[0].line, 6U);
  EXPECT_EQ(fields[0].text, "open\nq");
  EXPECT_EQ(fields[0].flags & csv_field::unclosed, csv_field::unclosed);
  EXPECT_FALSE(reader.next(fields));
  EXPECT_FALSE(reader.skip_lines(1));
}

}  // namespace
}  // namespace natjoin
