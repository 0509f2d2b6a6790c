// File helpers.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kms {

// Writes `data` to `path` + ".tmp" with mode `perm`, syncs it, and renames it
// over `path`. On failure the old file is untouched and the ".tmp" removed.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Creates the directory and its parents with mode `perm` (existing ones are kept).
Status MkdirAll(const std::string& path, mode_t perm);

bool FileExists(const std::string& path);

// The text of errno as the error message of a file operation, e.g.
// "open /x/y: no such file or directory" (Go's *PathError form).
Error PathError(std::string_view op, const std::string& path, int errnum);

// The sentinel that PathError wraps for ENOENT (Go's fs.ErrNotExist).
extern const Error ErrNotExist;

}  // namespace kms
