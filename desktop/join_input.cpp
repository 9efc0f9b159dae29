/*
 * Cleans a typed join code and reads the portal override from the environment.
 */
#include "desktop/join_input.h"

#include <cstdlib>

#include "common/strings.h"

namespace tr::desktop {

std::string normaliseCode(std::string_view typed) {
  std::string kept;
  for (char c : typed) {
    // Only ASCII letters are upper-cased; any other byte, including spaces, dashes and non-ASCII
    // letters, is then dropped.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) kept += c;
  }
  // Example: "hx29 tblc" keeps HX29TBLC, which has eight characters and becomes HX29-TBLC; seven
  // kept characters come back with no dash.
  if (kept.size() == 8) return kept.substr(0, 4) + "-" + kept.substr(4);
  return kept;
}

std::string portalOverride() {
  const char* v = std::getenv("TESSAROUTE_PORTAL");
  return v ? trimSpace(v) : std::string();
}

}  // namespace tr::desktop
