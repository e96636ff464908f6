// Rows made as they are read, by several threads at once: the joined rows
// of a fold, made from stretches of its first table's rows. Each thread
// reads through a reader of its own, numbered from 0, over columns that
// stay where they are; the readers are made before any row is read, so
// that whoever writes the rows has all its memory before it touches its
// destination.
#ifndef NATJOIN_MODEL_ROW_STREAM_H_
#define NATJOIN_MODEL_ROW_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "model/column_view.h"

namespace natjoin {

class row_stream {
 public:
  virtual ~row_stream() = default;

  // The rows whose stretches read() takes: those of the fold's first table.
  virtual std::size_t sources() const = 0;
  // The name of the column at `position`.
  virtual std::string_view name(std::size_t position) const = 0;
  // Per position, whether the column's rows come in ascending order.
  virtual std::span<const bool> in_order() const = 0;
  // About how many bytes a row's line takes, from a sample of the values:
  // for cutting the rows into pieces of similar size, not for sizing a
  // buffer.
  virtual std::size_t row_bytes_guess() const = 0;

  // Makes readers until there are `count` (at least one).
  // Throws std::bad_alloc when memory runs out.
  virtual void make_readers(std::size_t count) = 0;
  virtual std::size_t readers() const = 0;
  // The columns of reader `reader`, over each batch read() hands on.
  virtual std::span<const column_view> columns(std::size_t reader) const = 0;
  // Makes the rows of sources [first, last) through reader `reader` and
  // hands each batch to `take`, with its count: rows 0 to count - 1 of
  // columns(reader), until `take` returns. No two threads read through
  // one reader at once.
  virtual void read(std::size_t reader, std::size_t first, std::size_t last,
                    const std::function<void(std::size_t)>& take) = 0;

  // How far reading has come, for a person watching, over every reader:
  // the rows joined so far (-1 where no row is joined: a fold of one
  // table), and the sources read. Any thread may ask.
  virtual std::int64_t rows_made() const = 0;
  virtual std::uint64_t sources_read() const = 0;
};

}  // namespace natjoin

#endif  // NATJOIN_MODEL_ROW_STREAM_H_
