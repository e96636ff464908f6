#include "driver/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

namespace natjoin {
namespace {

TEST(Progress, TheLineSaysWhatIsKnown) {
  EXPECT_EQ(progress::line("joining", 12345678, 3 << 20, 45),
            "natjoin: joining: 12,345,678 rows joined, 3.0 MiB written (45%)");
  EXPECT_EQ(progress::line("loading the tables", -1, 0, -1), "natjoin: loading the tables");
  EXPECT_EQ(progress::line("writing the output", 0, 512, -1),
            "natjoin: writing the output: 0 rows joined, 512 bytes written");
}

// Drawn in place once the run has taken long enough, and erased, so that
// what follows starts on a clean line.
TEST(Progress, DrawnInPlaceThenErased) {
  std::ostringstream err;
  const std::string line = "natjoin: joining";
  {
    progress shown(err, true, std::chrono::milliseconds(0), std::chrono::milliseconds(5));
    shown.phase("joining");
    // Waits until the line is drawn after the byte `from` of what `err`
    // holds, looking under the line's own lock.
    const auto drawn_after = [&](std::size_t from) {
      for (int look = 0; look < 600000; ++look) {
        bool drawn = false;
        shown.quiet([&] { drawn = err.str().find("\r" + line, from) != std::string::npos; });
        if (drawn) return true;
        std::this_thread::yield();
      }
      return false;
    };
    ASSERT_TRUE(drawn_after(0));
    std::size_t said_at = 0;
    shown.quiet([&] {
      err << "[said]";
      said_at = err.str().size();
    });
    ASSERT_TRUE(drawn_after(said_at));
    shown.stop();
    shown.stop();  // once is enough
  }
  const std::string got = err.str();
  // Erased before what is said, drawn again after, erased at the end.
  const std::size_t said = got.find("[said]");
  ASSERT_NE(said, std::string::npos);
  EXPECT_EQ(got.substr(said - 1, 1), "\r");
  EXPECT_NE(got.find("\r" + line, said), std::string::npos) << got;
  EXPECT_EQ(got.back(), '\r');
}

TEST(Progress, NothingWhenNotWanted) {
  std::ostringstream err;
  {
    progress shown(err, false, std::chrono::milliseconds(0), std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ostringstream late;
  {
    // A run shorter than the wait shows nothing either.
    progress shown(late, true, std::chrono::milliseconds(60000), std::chrono::milliseconds(1));
  }
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(late.str(), "");
}

}  // namespace
}  // namespace natjoin
