/*
 * Puts the product's JSON rules on top of nlohmann::json. parse turns library exceptions into
 * Errors. dump applies the HTML and line-separator escapes to the serialised text. member finds a
 * key exactly or without regard to case and treats JSON null as absent. The get overloads use
 * member to find a key and the read overloads to check its type, so a missing member leaves the
 * output untouched and a wrong type gives a "json: cannot read" error.
 */
#include "common/json.h"

#include <limits>

#include "common/strings.h"

namespace tr::json {

Result<Value> parse(std::string_view text) {
  // Whitespace-only text counts as empty too.
  if (trimSpace(text).empty()) return Error("unexpected end of JSON input");
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.x.y] " tag; keep the useful part.
    if (auto pos = msg.find("] "); !msg.empty() && msg[0] == '[' && pos != std::string::npos) msg = msg.substr(pos + 2);
    return Error("invalid JSON: " + msg);
  }
}

std::string dump(const Writer& v, int indent) {
  // Invalid UTF-8 is replaced rather than thrown on, and ensure_ascii is false, so non-ASCII text
  // stays as raw UTF-8 bytes for the loop below to scan.
  std::string raw = v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      // U+2028 and U+2029 break JavaScript string literals.
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes already consumed.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

const Value* member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Value* found = nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) {
    found = &*exact;
  } else {
    // Value objects keep their keys in sorted order, so "first" here means the case-insensitive
    // match that sorts lowest.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (equalFold(it.key(), key)) {
        found = &it.value();
        break;
      }
    }
  }
  // An explicit null is treated as absent.
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

Error expectObject(const Value& v, std::string_view what) {
  // Null is accepted and reads as an empty record.
  if (v.is_object() || v.is_null()) return Error();
  return errorf("json: cannot read %s into %s of type record", v.type_name(), std::string(what).c_str());
}

static Error typeError(const Value& v, std::string_view what, const char* want) {
  return errorf("json: cannot read %s into %s of type %s", v.type_name(), std::string(what).c_str(), want);
}

Error read(const Value& v, std::string_view what, std::string& out) {
  if (!v.is_string()) return typeError(v, what, "string");
  out = v.get<std::string>();
  return Error();
}

Error read(const Value& v, std::string_view what, int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // Unsigned values above INT64_MAX, such as 9223372036854775808, are rejected rather than
    // wrapped.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return typeError(v, what, "integer");
    out = static_cast<int64_t>(u);
    return Error();
  }
  // Floating-point numbers such as 1.5 are rejected.
  if (!v.is_number_integer()) return typeError(v, what, "integer");
  out = v.get<int64_t>();
  return Error();
}

Error read(const Value& v, std::string_view what, int& out) {
  int64_t wide = 0;
  if (Error err = read(v, what, wide)) return err;
  // In range for int64_t but not for int, e.g. 3000000000, is a type error.
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
    return typeError(v, what, "int");
  out = static_cast<int>(wide);
  return Error();
}

Error read(const Value& v, std::string_view what, bool& out) {
  if (!v.is_boolean()) return typeError(v, what, "boolean");
  out = v.get<bool>();
  return Error();
}

Error get(const Value& obj, std::string_view key, std::string& out) {
  const Value* v = member(obj, key);
  return v ? read(*v, key, out) : Error();
}
Error get(const Value& obj, std::string_view key, int64_t& out) {
  const Value* v = member(obj, key);
  return v ? read(*v, key, out) : Error();
}
Error get(const Value& obj, std::string_view key, int& out) {
  const Value* v = member(obj, key);
  return v ? read(*v, key, out) : Error();
}
Error get(const Value& obj, std::string_view key, bool& out) {
  const Value* v = member(obj, key);
  return v ? read(*v, key, out) : Error();
}
Error get(const Value& obj, std::string_view key, double& out) {
  const Value* v = member(obj, key);
  if (v == nullptr) return Error();
  // Any JSON number, integers included, converts to double.
  if (!v->is_number()) return typeError(*v, key, "number");
  out = v->get<double>();
  return Error();
}
Error get(const Value& obj, std::string_view key, Time& out) {
  const Value* v = member(obj, key);
  if (v == nullptr) return Error();
  if (!v->is_string()) return typeError(*v, key, "time");
  auto t = Time::parse(v->get<std::string>());
  // A parse failure is returned as Time::parse gave it.
  if (!t.ok()) return t.error();
  out = *t;
  return Error();
}
Error get(const Value& obj, std::string_view key, std::optional<bool>& out) {
  const Value* v = member(obj, key);
  if (v == nullptr) return Error();
  bool b = false;
  if (Error err = read(*v, key, b)) return err;
  // The optional is set only when the member is present and boolean.
  out = b;
  return Error();
}

Writer timeValue(const Time& t) { return Writer(t.rfc3339()); }

}  // namespace tr::json
