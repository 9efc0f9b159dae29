// The portal's admin page: plain HTML and a script that calls the admin JSON
// routes with the secret typed into the page (kept in memory only).
#pragma once

#include <string>

namespace tr::testbed {

const std::string& adminPageHTML();
const std::string& adminPageJS();

}  // namespace tr::testbed
