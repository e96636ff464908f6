#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "csv/csv_reader.h"

namespace natjoin {
namespace {

// The records of `text`, each as its fields' texts.
std::vector<std::vector<std::string>> records_of(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  if (text.empty()) return records;  // fmemopen takes no empty buffer
  std::FILE* file = ::fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
  csv_reader reader(file);
  std::vector<csv_field> fields;
  while (reader.next(fields)) {
    auto& record = records.emplace_back();
    for (const csv_field& f : fields) record.emplace_back(f.text);
  }
  std::fclose(file);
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
      {"a carriage return alone stays", "a\rb\n", {{"a\rb"}}},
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
      text += "a" + n + ",\"q\"\"" + n + "\",\"x\ny" + n + "\",z\r" + n + "\r\n";
      want.push_back({"a" + n, "q\"" + n, "x\ny" + n, "z\r" + n});
    }
    EXPECT_TRUE(records_of(text) == want);
  }
}

// Where each field starts, for messages: its line and byte column.
TEST(CsvReader, FieldsKnowWhereTheyStart) {
  const std::string text = "a,bb\n\"x\ny\",z\n";
  std::FILE* file = ::fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
  csv_reader reader(file);
  std::vector<csv_field> fields;
  ASSERT_TRUE(reader.next(fields));
  EXPECT_EQ(fields[1].line, 1U);
  EXPECT_EQ(fields[1].column, 3U);
  ASSERT_TRUE(reader.next(fields));
  EXPECT_EQ(fields[0].line, 2U);
  EXPECT_TRUE(fields[0].line_break);
  EXPECT_EQ(fields[1].line, 3U);
  EXPECT_FALSE(reader.next(fields));
  std::fclose(file);
}

}  // namespace
}  // namespace natjoin
