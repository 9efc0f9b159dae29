// Keeps a membership's secrets out of texts that reach the log or the local
// API: a portal or node error might echo what it was sent.
#pragma once

#include <string>

#include "agent/state.h"

namespace tr::agent {

// text with every occurrence of the agent secret and the one-time key masked.
std::string withoutSecrets(std::string text, const Membership& m);

}  // namespace tr::agent
