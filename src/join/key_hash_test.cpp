// The keyed hash of a run: a key of its own each run, one hash a key.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "join/fold.h"
#include "join/hash_index.h"
#include "join/key_columns.h"
#include "load_blocks.h"
#include "nested_loop_join.h"
#include "streamed_fold.h"
#include "sys/error.h"
#include "table_text.h"

namespace natjoin {
namespace {

using testing::load;
using testing::streamed_fold;
using testing::text_of;

// A fixed hash key, so that a failure repeats.
const join_context context{key_hasher(1, 2), memory_budget(memory_limits{})};

TEST(KeyHash, HashKeyChangesHashesButNotResults) {
  const std::string blocks =
      "l(k char(8), n int)\n'a', 1\n'b', 2\n'a', 3\n\nr(k char(8), m int)\n'a', 7\n'c', 8\n'a', "
      "9\n";
  tables registry;
  load(blocks, registry);
  const key_columns keys = {registry.at("l").view(0)};
  const join_context other{key_hasher(3, 4), memory_budget(memory_limits{})};
  EXPECT_NE(context.hasher.hash(keys, 0), other.hasher.hash(keys, 0));
  EXPECT_EQ(context.hasher.hash(keys, 0), context.hasher.hash(keys, 2));
  const std::string want = streamed_fold(registry, {"l", "r"}, context).text;
  EXPECT_EQ(streamed_fold(registry, {"l", "r"}, other).text, want);
  EXPECT_EQ(want, "(k char(8), n int, m int)\n'a',1,7\n'a',1,9\n'a',3,7\n'a',3,9\n");
}

// Hashes made eight at a time are the hashes of the rows one by one: texts
// of every length up to past what a lane takes (56 bytes), with NUL bytes,
// keys of several columns, a key of one integer, batches of any count
// starting anywhere.
TEST(KeyHash, HashesInBatchesAreThoseOfEachRow) {
  std::mt19937 rng(20261215);
  std::string blocks = "t(s char(80), n int, u char(80))\n";
  for (int row = 0; row < 300; ++row) {
    const auto text = [&] {
      std::string bytes(rng() % 70, 'x');
      for (char& c : bytes) c = "ab\0z"[rng() % 4];
      return "'" + bytes + "'";
    };
    blocks += text() + ", " + std::to_string(rng() % 2000000000) + ", " + text() + "\n";
  }
  tables registry;
  load(blocks, registry);
  const table& t = registry.at("t");
  const column_view s = t.view(t.index.find("s")->value);
  const column_view n = t.view(t.index.find("n")->value);
  const column_view u = t.view(t.index.find("u")->value);
  const std::vector<key_columns> shapes = {{s}, {n}, {s, n}, {n, s, u}, {s, u}};
  for (std::size_t shape = 0; shape < shapes.size(); ++shape) {
    const key_columns& keys = shapes[shape];
    for (std::size_t first = 0; first + key_hasher::batch <= t.row_count(); first += 5) {
      const std::size_t count = 1 + first % key_hasher::batch;
      std::uint64_t got[key_hasher::batch];
      context.hasher.hash_batch(keys, first, count, got);
      for (std::size_t k = 0; k < count; ++k) {
        ASSERT_EQ(got[k], context.hasher.hash(keys, first + k))
            << "shape " << shape << ", row " << first + k << " of a batch of " << count;
      }
    }
  }
}

}  // namespace
}  // namespace natjoin
