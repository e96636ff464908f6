#include "output/write_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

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
  std::ostringstream out;
  out << t;
  EXPECT_EQ(out.str(), "(id int, name char(8))\n1,'ann'\n-5,''\n2147483647,'it's'\n");

  std::ostringstream empty;
  empty << table{};
  EXPECT_EQ(empty.str(), "()\n");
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
  table_writer(t).write(sink);
  sink.flush();
  EXPECT_EQ(out.str(), "(t char(1))\n'" + long_value + "'\n's'\n");
}

}  // namespace
}  // namespace natjoin
