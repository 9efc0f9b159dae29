#include "desktop/shell_scheme.h"

#include <optional>
#include <vector>

#include "common/strings.h"

namespace tr::desktop {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; none for a broken escape or an encoded NUL or slash,
// which no file of ours has and which would only hide a path's real shape.
std::optional<std::string> unescapePath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexDigit(s[i + 1]);
    int lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0' || c == '/') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

// The relative file path of a request, or none when it is not on our origin
// or climbs out of the tree.
std::optional<std::string> requestPath(std::string_view uri) {
  std::string_view origin = kWindowOrigin;
  if (!startsWith(uri, origin)) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  if (!rest.empty() && rest[0] != '/') return std::nullopt;  // "tessaroute://apple/..."
  size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::optional<std::string> decoded = unescapePath(rest);
  if (!decoded) return std::nullopt;
  std::vector<std::string> parts;
  for (const std::string& part : split(*decoded, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\\') != std::string::npos) return std::nullopt;
    parts.push_back(part);
  }
  if (parts.empty()) return std::string("index.html");
  std::string path = parts[0];
  for (size_t i = 1; i < parts.size(); i++) path += "/" + parts[i];
  return path;
}

}  // namespace

WindowResponse serveWindowFile(const FileTree& frontend, std::string_view uri) {
  WindowResponse notFound{404, "text/plain; charset=utf-8", "not found\n"};
  std::optional<std::string> path = requestPath(uri);
  if (!path) return notFound;
  if (*path == "bridge.js") {
    std::string_view script = bridgeScript();
    if (script.empty()) return notFound;
    return {200, mimeType(*path), script};
  }
  std::optional<std::string_view> body = frontend.file(*path);
  if (!body) return notFound;
  return {200, mimeType(*path), *body};
}

bool isWindowURL(std::string_view uri) {
  std::string_view origin = kWindowOrigin;
  return startsWith(uri, origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

}  // namespace tr::desktop
