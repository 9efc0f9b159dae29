// The administrator token: a random value in admin.token (mode 0600, inside
// the 0700 agent directory) that only the administrator account can read.
// Joining and leaving through the local API need it. It is never logged.
#pragma once

#include <string>

#include "common/error.h"

namespace tr::agent {

// The stored token when it has at least 32 characters (trimmed, any
// alphabet); otherwise a fresh one of 64 hex characters, written to the file.
Result<std::string> ensureAdminToken(const std::string& dir);
// The stored token, trimmed. Lack of permission gives
// "administrator permission is needed"; other failures come back unchanged.
Result<std::string> readAdminToken(const std::string& dir);

}  // namespace tr::agent
