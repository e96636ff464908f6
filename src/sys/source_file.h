// The file a query was read from: enough to know it again, should the
// output turn out to be that very file.
#ifndef NATJOIN_SYS_SOURCE_FILE_H_
#define NATJOIN_SYS_SOURCE_FILE_H_

#include <sys/types.h>

#include <cstddef>

#include "sys/leased_map.h"

namespace natjoin {

struct source_file {
  bool known = false;  // false for what is no regular file
  dev_t device = 0;
  ino_t inode = 0;
  std::size_t length = 0;  // the bytes read from it, which the output begins with
  // A descriptor of it that holds the lock of writing it in place, taken
  // before it was read where the output is the query (lock_for_writing in
  // output/output_file.h), or -1. Owned by the caller.
  int lock = -1;
  // The mapping the text is read through, where it is mapped, or null:
  // the output is put in place only while its bytes are intact.
  const leased_map* mapping = nullptr;
};

}  // namespace natjoin

#endif  // NATJOIN_SYS_SOURCE_FILE_H_
