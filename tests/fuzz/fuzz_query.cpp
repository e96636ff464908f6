// libFuzzer target: arbitrary bytes as a query file, loaded, joined and
// written in memory with the checks of check_query.h (the command line and
// the output file are the end-to-end tests' part).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "fuzz/check_query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    natjoin::testing::check_query(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const natjoin::testing::check_failure& failure) {
    std::fprintf(stderr, "check failed: %s\n", failure.what());
    std::abort();
  }
  return 0;
}
