// How the window's page reaches its files: the web view loads
// "tessaroute://app/" and every request on that origin is answered from the
// compiled-in front end, so the page's "default-src 'self'" covers exactly
// the app's own files. "bridge.js" beside index.html is the shell's module.
#pragma once

#include <string>
#include <string_view>

#include "desktop/assets.h"

namespace tr::desktop {

inline constexpr const char* kWindowScheme = "tessaroute";
inline constexpr const char* kWindowOrigin = "tessaroute://app";
// The window's start address "/": the front end's index page.
inline constexpr const char* kWindowStartURL = "tessaroute://app/";

struct WindowResponse {
  int status = 200;            // 200, or 404 for anything that is not a file
  std::string_view mime;       // Content-Type
  std::string_view body;       // points into the compiled-in files
};

// Answers one request of the page ("tessaroute://app/fonts/x.woff2?v=1").
WindowResponse serveWindowFile(const FileTree& frontend, std::string_view uri);

// True for addresses on the window's own origin: the only ones the web view
// may navigate to and the only page whose calls the app accepts.
bool isWindowURL(std::string_view uri);

}  // namespace tr::desktop
