// libFuzzer target: CSV bytes through natjoin-csv's reader, with the
// delimiter the first byte picks. Each record, written back as RFC 4180
// quotes it, must read back as the same record, and each field's flags
// must tell what its text holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "csv/csv_reader.h"

namespace {

std::vector<std::vector<std::string>> records_of(const std::string& text, char delimiter) {
  std::vector<std::vector<std::string>> records;
  const int file = ::memfd_create("csv", MFD_CLOEXEC);
  if (file < 0 || ::write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::abort();
  }
  natjoin::csv_reader reader(file, delimiter);
  reader.restart(0);
  std::vector<natjoin::csv_field> fields;
  std::size_t line = 0;
  while (reader.next(fields)) {
    if (fields.empty() || fields.front().line <= line) std::abort();  // lines only go forward
    line = fields.front().line;
    auto& record = records.emplace_back();
    for (const natjoin::csv_field& f : fields) {
      // A field's flags tell what its text holds, whichever way it was read.
      std::uint8_t flags = 0;
      for (const char c : f.text) {
        if (c < '0' || c > '9') flags |= natjoin::csv_field::non_digit;
        if (natjoin::unheld_bytes.find(c) != std::string_view::npos) {
          flags |= natjoin::csv_field::unheld;
        }
        if (static_cast<unsigned char>(c) >= 0x80) flags |= natjoin::csv_field::non_ascii;
      }
      // How the field was read (quoted, never closed) is not in its text.
      const std::uint8_t seen =
          f.flags & ~(natjoin::csv_field::quoted | natjoin::csv_field::unclosed);
      if (flags != seen) std::abort();
      record.emplace_back(f.text);
    }
  }
  ::close(file);
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the delimiter; the rest is the file.
  if (size == 0) return 0;
  const char delimiter = ",;\t|"[data[0] % 4];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto records = records_of(text, delimiter);
  std::string written;
  for (const auto& record : records) {
    for (std::size_t k = 0; k < record.size(); ++k) {
      if (k > 0) written += delimiter;
      written += '"';
      for (const char c : record[k]) written += c == '"' ? std::string("\"\"") : std::string(1, c);
      written += '"';
    }
    written += "\r\n";
  }
  // A byte-order mark written back at the start would be skipped.
  if (written.rfind("\"\xef\xbb\xbf", 0) == 0) return 0;
  if (records_of(written, delimiter) != records) std::abort();
  return 0;
}
