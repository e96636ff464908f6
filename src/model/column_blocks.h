// Columns made for a table a block at a time.
//
// A header may declare a million columns: an allocation and a count of
// owners for each `ints` would take 48 bytes where the column takes 24. The
// columns of one kind are made in blocks of as many as the table has of that
// kind so far (4,096 at most), which the table keeps; a table's first column
// of a kind is made alone, so a table of a few columns takes what it did.
#ifndef NATJOIN_MODEL_COLUMN_BLOCKS_H_
#define NATJOIN_MODEL_COLUMN_BLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "model/table.h"
#include "model/values.h"

namespace natjoin {

class column_blocks {
 public:
  // Requires: `into` outlives this, and gains columns through it alone.
  explicit column_blocks(table& into) : into_(into) {}

  // Adds a column at the next free position of the table under `name`,
  // and returns it, to be filled. Requires as table::add_column.
  ints& add_ints(std::string_view name) { return add(name, ints_); }
  strings& add_strings(std::string_view name, std::int32_t width) {
    return add(name, strings_, width);
  }

 private:
  // A block of columns of one kind, made one by one.
  template <class T>
  class block {
   public:
    explicit block(std::size_t capacity)
        : data_(std::allocator<T>().allocate(capacity)), capacity_(capacity) {}
    ~block() {
      std::destroy_n(data_, size_);
      std::allocator<T>().deallocate(data_, capacity_);
    }
    block(const block&) = delete;
    block& operator=(const block&) = delete;

    bool full() const { return size_ == capacity_; }
    template <class... Args>
    T& make(Args... args) {
      T* made = std::construct_at(data_ + size_, args...);
      ++size_;
      return *made;
    }

   private:
    T* data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
  };

  template <class T>
  struct kind {
    std::shared_ptr<block<T>> last;  // null until a block is made
    std::size_t made = 0;            // columns of the kind so far
  };

  template <class T, class... Args>
  T& add(std::string_view name, kind<T>& of, Args... args) {
    if (of.made == 0) {
      auto alone = std::make_shared<T>(args...);
      into_.add_column(name, alone);
      ++of.made;
      return *alone;
    }
    if (!of.last || of.last->full()) {
      constexpr std::size_t most = 4096;
      of.last = std::make_shared<block<T>>(of.made < most ? of.made : most);
      into_.keep(of.last);
    }
    T& made = of.last->make(args...);
    into_.add_column(name, column_slot{&made, nullptr});
    ++of.made;
    return made;
  }

  table& into_;
  kind<ints> ints_;
  kind<strings> strings_;
};

}  // namespace natjoin

#endif  // NATJOIN_MODEL_COLUMN_BLOCKS_H_
