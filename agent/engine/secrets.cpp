#include "agent/engine/secrets.h"

namespace tr::agent {

std::string withoutSecrets(std::string text, const Membership& m) {
  for (const std::string* secret : {&m.AgentSecret, &m.AuthKey}) {
    // Shorter values are no real secret, and masking them would garble the text.
    if (secret->size() < 4) continue;
    for (size_t pos = text.find(*secret); pos != std::string::npos; pos = text.find(*secret, pos + 8))
      text.replace(pos, secret->size(), "[hidden]");
  }
  return text;
}

}  // namespace tr::agent
