// Files compiled into the app: the window's front end (the "frontend" tree),
// the shell's own bridge script that the page imports as "./bridge.js", and
// the menu-bar icon image. The shell serves the window from here, so the app
// never reads its page from disk.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tr::desktop {

// One compiled-in file; paths are relative ("frontend/index.html").
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};

// Every embedded file, sorted by path (generated at build time).
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

// A read-only file tree rooted at one directory of the embedded files.
class FileTree {
 public:
  // The file at a relative path ("fonts/OFL.txt"); none when missing.
  std::optional<std::string_view> file(std::string_view path) const;
  // Every file's relative path, sorted.
  std::vector<std::string> paths() const;

 private:
  friend Result<FileTree> embeddedTree(std::string_view dir);
  std::string prefix_;  // "frontend/"
};

// The sub-tree at dir; an error when nothing is embedded under it.
Result<FileTree> embeddedTree(std::string_view dir);
// The front end's tree, rooted at its "frontend" directory.
Result<FileTree> frontendFS();

// The page's bridge module, served beside index.html as "bridge.js".
std::string_view bridgeScript();
// The menu-bar icon: a 36 x 36 black template image with transparency.
std::string_view trayIconPNG();

// The Content-Type a file is served with, chosen by its extension.
std::string_view mimeType(std::string_view path);

}  // namespace tr::desktop
