/*
 * Builds and reads the text that crosses the web view. parsePageCall checks a posted message and
 * keeps its arguments as JSON text. settleScript and eventScript wrap results and events into
 * calls on the page's globalThis.__tessaroute object. Every JSON text placed in a script passes
 * through scriptSafe first.
 */
#include "desktop/shell_channel.h"

#include "common/json.h"

namespace tr::desktop {

namespace {

// JSON is a JavaScript expression except for two line terminators that old
// engines reject inside strings; writing them escaped costs nothing.
std::string scriptSafe(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); i++) {
    // When either three-byte sequence matches, its escape is written and i skips the two bytes
    // after the first. Near the end, compare sees fewer than three bytes, never matches, and the
    // byte is copied as it is.
    if (json.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (json.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += json[i];
    }
  }
  return out;
}

std::string jsString(std::string_view text) { return scriptSafe(json::dump(json::Writer(std::string(text)))); }

}  // namespace

Result<PageCall> parsePageCall(std::string_view message) {
  auto v = json::parse(message);
  if (!v.ok()) return v.error();
  const json::Value& call = *v;
  if (!call.is_object()) return Error("a call must be an object");
  auto id = call.find("id");
  auto method = call.find("method");
  auto args = call.find("args");
  if (id == call.end() || !id->is_number_integer()) return Error("a call needs a whole-number id");
  if (method == call.end() || !method->is_string()) return Error("a call needs a method name");
  PageCall out;
  out.id = id->get<int64_t>();
  out.method = method->get<std::string>();
  // A missing or null args becomes "[]", so the called method always receives a JSON array.
  if (args == call.end() || args->is_null()) {
    out.argsJSON = "[]";
  } else if (args->is_array()) {
    out.argsJSON = args->dump();
  } else {
    return Error("a call's arguments must be a list");
  }
  return out;
}

std::string settleScript(int64_t id, const Result<std::string>& outcome) {
  // The leading test keeps the script from throwing when the page has not installed __tessaroute.
  std::string head = "globalThis.__tessaroute && globalThis.__tessaroute.settle(" + std::to_string(id) + ", ";
  if (!outcome.ok()) return head + jsString(outcome.error().message()) + ", null);";
  // An empty result text would leave a gap in the argument list, so it is sent as null; id 7 with
  // "" gives settle(7, null, null).
  std::string result = outcome.value().empty() ? "null" : scriptSafe(outcome.value());
  return head + "null, " + result + ");";
}

std::string eventScript(std::string_view name, std::string_view dataJSON) {
  return "globalThis.__tessaroute && globalThis.__tessaroute.emit(" + jsString(name) + ", " + scriptSafe(dataJSON) + ");";
}

}  // namespace tr::desktop
