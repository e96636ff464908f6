// A file's bytes, read and written whole, for tests.
#ifndef NATJOIN_TESTS_FILES_H_
#define NATJOIN_TESTS_FILES_H_

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace natjoin::testing {

// The bytes of the file at `path`; none where it cannot be opened.
inline std::optional<std::string> slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the file at `path` hold `bytes`.
inline void spit(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace natjoin::testing

#endif  // NATJOIN_TESTS_FILES_H_
