// Writes a table in the text form of a table block, without its name:
//
//     (id int, name char(8))
//     1,'ann'
//     22,'bob'
//
// The header lists the columns by position, each as its name, a space and
// its type; a row line lists the values of one row, separated by "," alone.
// Integers are written in decimal, texts between single quotes exactly as
// stored (nothing is escaped). A table without columns is written "()".
// Every line ends with a line feed.
#ifndef NATJOIN_OUTPUT_WRITE_TABLE_H_
#define NATJOIN_OUTPUT_WRITE_TABLE_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "model/table.h"
#include "output/text_sink.h"

namespace natjoin {

// Everything the writer needs beyond the sink is allocated on construction,
// so writing allocates nothing: a caller can prepare the text of a table
// before it touches its destination.
class table_writer {
 public:
  // Requires: `t` outlives the writer and does not change.
  explicit table_writer(const table& t);

  void write(text_sink& out) const;

 private:
  const table& table_;
  std::string header_;              // "(name type, ...)" and its line feed
  std::vector<column_view> views_;  // by position
};

// Writes the whole text of an output file: `query` as read, a line feed if
// it lacks a final one, two empty lines, then "result" and its table.
void write_output(text_sink& out, std::string_view query, const table_writer& result);

// Writes `t` through a sink of its own, flushed before it returns.
std::ostream& operator<<(std::ostream& out, const table& t);

}  // namespace natjoin

#endif  // NATJOIN_OUTPUT_WRITE_TABLE_H_
