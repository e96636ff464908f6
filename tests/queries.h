// Query texts that tests make by size.
#ifndef NATJOIN_TESTS_QUERIES_H_
#define NATJOIN_TESTS_QUERIES_H_

#include <string>

namespace natjoin::testing {

// Two tables without a common column, `n` rows each: n * n joined rows.
inline std::string product_query(int n) {
  std::string query = "join(a, b)\na(x int)\n";
  for (int i = 0; i < n; ++i) query += std::to_string(i) + "\n";
  query += "\nb(y int)\n";
  for (int i = 0; i < n; ++i) query += std::to_string(i) + "\n";
  return query;
}

}  // namespace natjoin::testing

#endif  // NATJOIN_TESTS_QUERIES_H_
