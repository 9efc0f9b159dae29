#include "desktop/result.h"

#include "common/json.h"
#include "common/strings.h"

namespace tr::desktop {

Result<std::string> parseResult(std::string_view output) {
  std::string text = trimSpace(output);
  // The prompt's shell step hands back its output with carriage returns in
  // place of line feeds, so either ends a line.
  if (auto pos = text.find_last_of("\r\n"); pos != std::string::npos) text = text.substr(pos + 1);

  auto v = json::parse(text);
  if (!v.ok() || !v->is_object()) return Error(kUnreadableAnswer);
  bool ok = false;
  std::string message;
  if (json::get(*v, "ok", ok) || json::get(*v, "error", message)) return Error(kUnreadableAnswer);
  if (ok) return text;
  if (message.empty()) message = "the change didn't go through";
  return Error(message);
}

}  // namespace tr::desktop
