#include "driver/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/run.h"
#include "sys/warnings.h"
#include "text/characters.h"

namespace natjoin {
namespace {

std::string printed(const warnings& warned, std::string_view text, bool colour = false) {
  std::ostringstream err;
  reporter(err, "q", text, colour).print(warned);
  return err.str();
}

// A kind repeated shows its first few, then one note that counts the rest
// and gives their lines; warnings about the join are never hidden by them.
// (The texts themselves are fixed by the end-to-end cases.)
TEST(Report, WarningsOfAKindCollapseWithTheirLines) {
  std::string text = "join(a, x)\na(n int)\n";
  for (int i = 0; i < 30; ++i) text += std::to_string(i) + ".5\n";
  warnings warned;
  std::size_t line_start = text.find("0.5");
  std::vector<const char*> places;
  for (int i = 0; i < 30; ++i) {
    places.push_back(text.data() + line_start + (i < 10 ? 1 : 2));
    warned.add(warning_kind::loose_number, places.back(), [] { return std::string("loose"); });
    line_start = text.find('\n', line_start) + 1;
  }
  for (int i = 0; i < 5; ++i) {
    warned.add(warning_kind::words_after, text.data() + 5, [] { return std::string("words"); });
  }
  warned.add(warning_kind::undefined_name, text.data() + 8, [] { return std::string("x?"); });
  EXPECT_EQ(warned.count(), 36U);
  const auto shown_of = [&](warning_kind kind) {
    return std::count_if(warned.shown().begin(), warned.shown().end(),
                         [&](const warning& w) { return w.kind == kind; });
  };
  EXPECT_EQ(shown_of(warning_kind::loose_number), 3);
  EXPECT_EQ(shown_of(warning_kind::words_after), 3);
  EXPECT_EQ(shown_of(warning_kind::undefined_name), 1);
  const warnings::hidden& loose = warned.hidden_of(warning_kind::loose_number);
  EXPECT_EQ(loose.count, 27U);
  EXPECT_EQ(loose.first, places[3]);
  EXPECT_EQ(loose.last, places.back());
  EXPECT_EQ(warned.hidden_of(warning_kind::words_after).count, 2U);
  // Printed: the join's warning first (it stands first in the file), each
  // kind's count after its last shown warning, with the lines of the rest.
  const std::string got = printed(warned, text);
  const std::size_t join_warning = got.find("warning: x?");
  const std::size_t last_loose = got.rfind("warning: loose");
  const std::size_t count = got.find("lines 6-32");
  EXPECT_LT(join_warning, last_loose);
  EXPECT_LT(last_loose, count);
  EXPECT_NE(count, std::string::npos) << got;
}

TEST(Report, TheCapOfTheFileKindsLeavesTheJoinKinds) {
  const std::string text = "join(a)\n";
  warnings warned;
  for (std::size_t k = 0; k < 20; ++k) {
    warned.add(static_cast<warning_kind>(k % 4), text.data(), [] { return std::string("w"); });
  }
  for (int i = 0; i < 20; ++i) {
    warned.add(warning_kind::join_step, text.data() + 5, [] { return std::string("step"); });
  }
  std::size_t file_kinds = 0;
  std::size_t join_kinds = 0;
  for (const warning& w : warned.shown()) ++(about_the_join(w.kind) ? join_kinds : file_kinds);
  EXPECT_EQ(file_kinds, warnings::shown_limit);
  EXPECT_EQ(join_kinds, 20U);
}

// Bytes that do not show are escapes, in the message and in the line, with
// the caret under its byte; colour only when asked for.
TEST(Report, InvisibleBytesAndColour) {
  const std::string text = std::string("join(a)\na(x\x01y int)\n");
  warnings warned;
  warned.add(warning_kind::odd_name, text.data() + 14, [] { return std::string("here"); });
  EXPECT_EQ(printed(warned, text), "natjoin: q:2:7: warning: here\na(x\\x01y int)\n         ^\n");
  EXPECT_EQ(printed(warned, text, true),
            "natjoin: q:2:7: \033[1;35mwarning:\033[0m here\na(x\\x01y int)\n         "
            "\033[1;32m^\033[0m\n");
  std::ostringstream err;
  reporter(err, "q", text, true).print_error("oops");
  EXPECT_EQ(err.str(), "natjoin: \033[1;31merror:\033[0m oops\n");
  EXPECT_EQ(shown_bytes(std::string("a\tb\r\0", 5)), "a\\tb\\r\\0");
}

// The caret stands under its column as a terminal shows the line: a letter
// of two bytes takes one column, a wide one two, a tab stays a tab; COL
// counts bytes.
TEST(Report, CaretFollowsTheColumnsATerminalShows) {
  const struct {
    std::string line;
    std::size_t at;  // the byte the warning is about
    std::string want;
  } cases[] = {
      {"'M\xc3\xbcller', 10 61000", 14,
       "q:2:15: warning: w\n'M\xc3\xbcller', 10 61000\n             ^\n"},
      {"'\xe6\x97\xa5\xe6\x9c\xac', 10 61000", 13,
       "q:2:14: warning: w\n'\xe6\x97\xa5\xe6\x9c\xac', 10 61000\n           ^\n"},
      {"\t'M\xfcller', x", 11, "q:2:12: warning: w\n\t'M\\xfcller', x\n\t             ^\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string text = "join(a)\n" + c.line + "\n";
    warnings warned;
    warned.add(warning_kind::words_after, text.data() + 8 + c.at, [] { return std::string("w"); });
    EXPECT_EQ(printed(warned, text), "natjoin: " + c.want);
  }
}

// Colour on a terminal alone, and not there when NO_COLOR is set (to
// anything but the empty text) or TERM is dumb.
TEST(Report, ColourOnlyOnATerminalThatTakesIt) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminal here";
  }
  const int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const char* saved_term = std::getenv("TERM");
  const std::string term = saved_term == nullptr ? "" : saved_term;
  const char* saved_no_colour = std::getenv("NO_COLOR");
  const std::string no_colour = saved_no_colour == nullptr ? "" : saved_no_colour;
  const struct {
    const char* term;       // null: unset
    const char* no_colour;  // null: unset
    bool on_tty;
  } cases[] = {
      {"xterm", nullptr, true}, {"xterm", "", true},      {"xterm", "1", false},
      {"dumb", nullptr, false}, {nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.term ? c.term : "(unset)") + " " +
                 (c.no_colour ? c.no_colour : "(unset)"));
    c.term ? ::setenv("TERM", c.term, 1) : ::unsetenv("TERM");
    c.no_colour ? ::setenv("NO_COLOR", c.no_colour, 1) : ::unsetenv("NO_COLOR");
    EXPECT_EQ(wants_colour(tty), c.on_tty);
    EXPECT_FALSE(wants_colour(pipe_ends[1]));  // a pipe, never
  }
  saved_term ? ::setenv("TERM", term.c_str(), 1) : ::unsetenv("TERM");
  saved_no_colour ? ::setenv("NO_COLOR", no_colour.c_str(), 1) : ::unsetenv("NO_COLOR");
  for (const int fd : {tty, master, pipe_ends[0], pipe_ends[1]}) ::close(fd);
}

// The note that counts a kind's hidden warnings gives their line, or the
// first and last of their lines.
TEST(Report, HiddenWarningsOnOneLineAreGivenItsNumber) {
  const std::string text = "join(a)\na(n int)\n1.5 2.5 3.5 4.5\n5.5\n";
  for (const auto& [count, want] :
       {std::pair{4, "note: 1 more number with more after its digits, line 3\n"},
        std::pair{5, "note: 2 more numbers with more after their digits, lines 3-4\n"}}) {
    warnings warned;
    for (int i = 0; i < count; ++i) {
      const std::size_t at = text.find(std::to_string(i + 1) + ".5");
      warned.add(warning_kind::loose_number, text.data() + at, [] { return std::string("w"); });
    }
    EXPECT_TRUE(printed(warned, text).ends_with(want)) << printed(warned, text);
  }
}

}  // namespace
}  // namespace natjoin
