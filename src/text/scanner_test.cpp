#include "text/scanner.h"

#include <gtest/gtest.h>

TEST(Scanner, Placeholder) { natjoin::scanner s("join(a, b)"); EXPECT_EQ(s.kind, natjoin::tok_join); }
