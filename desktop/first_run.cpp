/*
 * Decides whether this start is the first one from whether the marker exists, and writes the
 * marker with the given version.
 */
#include "desktop/first_run.h"

#include <sys/stat.h>

#include "common/fs.h"

namespace tr::desktop {

bool firstRun(const AppPaths& paths, const std::string& version) {
  auto dir = paths.appDir();
  if (!dir.ok()) return false;
  std::string marker = joinPath(*dir, "first-run-done");
  struct stat st;
  if (::stat(marker.c_str(), &st) == 0) return false;
  // The marker is written only when the folder could be made, because mkdirAll gives an error
  // value that is empty on success.
  if (!mkdirAll(*dir, 0700)) (void)writeFileAtomic(marker, version, 0600);
  return true;
}

}  // namespace tr::desktop
