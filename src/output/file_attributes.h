// What a file's owner, directory and attributes allow its replacement.
#ifndef NATJOIN_OUTPUT_FILE_ATTRIBUTES_H_
#define NATJOIN_OUTPUT_FILE_ATTRIBUTES_H_

#include <sys/stat.h>

#include <string>

namespace natjoin {

// In a sticky directory (such as /tmp) only the owner of a file, or of the
// directory, may rename over it.
bool sticky_forbids_rename(const std::string& target, const struct stat& file);
// Whether a new file of this process can have the owner and group of
// `file`: giving a file away is a right of the privileged, and a group one
// of the caller's own.
bool can_give_owner_of(const struct stat& file);
// Whether the file at `path` has an access control list.
bool has_acl(const std::string& path);
// An append-only directory takes new files but lets none be renamed or
// removed: a temporary file there could be neither put in place nor taken
// away.
bool is_append_only(int dir);

}  // namespace natjoin

#endif  // NATJOIN_OUTPUT_FILE_ATTRIBUTES_H_
