// File-system helpers with the product's error texts ("open <path>: <reason>")
// and the atomic whole-file write that neither a crash nor a power cut can tear.
#pragma once

#include <string>
#include <sys/types.h>

#include "common/error.h"

namespace tr {

std::string joinPath(const std::string& a, const std::string& b);
std::string dirName(const std::string& path);
std::string baseName(const std::string& path);

Result<std::string> readFile(const std::string& path);  // kNotExist when missing
// Creates the directory and its parents; existing ones keep their mode.
Error mkdirAll(const std::string& path, mode_t mode);
// Removes a file or a whole tree; a missing path is success.
Error removeAll(const std::string& path);
bool pathExists(const std::string& path);  // without following a final symlink
Result<int64_t> fileSize(const std::string& path);
Error renamePath(const std::string& from, const std::string& to);

// Writes data to path + ".tmp" (created afresh with mode, never following a
// link), flushes it to disk, renames it over path and flushes the directory.
// A reader sees either the old file or the new one, whole.
Error writeFileAtomic(const std::string& path, const std::string& data, mode_t mode);

// Creates a fresh private directory under the system's temporary folder.
Result<std::string> makeTempDir(const std::string& prefix);

}  // namespace tr
