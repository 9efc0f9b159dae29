/*
 * Finds compiled-in files by binary search over the path-sorted table and presents one directory
 * of it as a FileTree that stores only a "dir/" prefix. Lookups prepend that prefix and listings
 * strip it, while the single named assets read as empty views when absent.
 */
#include "desktop/assets.h"

#include <algorithm>

#include "common/strings.h"

namespace tr::desktop {

namespace {

std::string_view view(const EmbeddedFile& f) {
  return {reinterpret_cast<const char*>(f.data), f.size};
}

const EmbeddedFile* findEmbedded(std::string_view path) {
  const EmbeddedFile* end = kEmbeddedFiles + kEmbeddedFileCount;
  // lower_bound needs kEmbeddedFiles sorted by path; the exact-match test below turns the nearest
  // position into a miss.
  const EmbeddedFile* it = std::lower_bound(kEmbeddedFiles, end, path, [](const EmbeddedFile& f, std::string_view p) {
    return std::string_view(f.path) < p;
  });
  if (it == end || std::string_view(it->path) != path) return nullptr;
  return it;
}

std::string_view embeddedOrEmpty(std::string_view path) {
  const EmbeddedFile* f = findEmbedded(path);
  return f == nullptr ? std::string_view() : view(*f);
}

}  // namespace

std::optional<std::string_view> FileTree::file(std::string_view path) const {
  const EmbeddedFile* f = findEmbedded(prefix_ + std::string(path));
  if (f == nullptr) return std::nullopt;
  return view(*f);
}

std::vector<std::string> FileTree::paths() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < kEmbeddedFileCount; i++) {
    std::string_view p = kEmbeddedFiles[i].path;
    // The table's order carries over, so stripped paths come out sorted; the trailing "/" keeps
    // "frontend" from matching "frontend2/x".
    if (startsWith(p, prefix_)) out.emplace_back(p.substr(prefix_.size()));
  }
  return out;
}

Result<FileTree> embeddedTree(std::string_view dir) {
  FileTree tree;
  tree.prefix_ = std::string(dir) + "/";
  // A directory with no files under it is reported as missing.
  if (tree.paths().empty()) return errorf("open %s: file does not exist", std::string(dir).c_str());
  return tree;
}

Result<FileTree> frontendFS() { return embeddedTree("frontend"); }

std::string_view bridgeScript() { return embeddedOrEmpty("shell/bridge.js"); }

std::string_view trayIconPNG() { return embeddedOrEmpty("shell/tray-icon.png"); }

std::string_view mimeType(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  };
  // Matching is case-insensitive, so "INDEX.HTML" is served as HTML; anything unmatched, including
  // a name with no extension, gets application/octet-stream.
  std::string lower = toLower(path);
  for (const Kind& k : kinds) {
    if (endsWith(lower, k.ext)) return k.mime;
  }
  return "application/octet-stream";
}

}  // namespace tr::desktop
