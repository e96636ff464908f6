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
  {
    progress shown(err, true, std::chrono::milliseconds(0), std::chrono::milliseconds(5));
    shown.phase("joining");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shown.quiet([&] { err << "[said]"; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shown.stop();
    shown.stop();  // once is enough
  }
  const std::string got = err.str();
  const std::string line = "natjoin: joining";
  ASSERT_NE(got.find("\r" + line), std::string::npos) << got;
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
