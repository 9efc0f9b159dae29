// The one place for the product's JSON rules.
// Writing: records in field order (ordered objects), absent lists as null,
// "<", ">" and "&" escaped as \u003c \u003e \u0026, times in RFC 3339.
// Reading is lenient: member names match without regard to case, unknown
// members are ignored, a missing member or null leaves the zero value, and a
// member of the wrong JSON type is an error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/list.h"
#include "common/time.h"

namespace tr::json {

using Value = nlohmann::json;           // what we read
using Writer = nlohmann::ordered_json;  // what we write: members keep insertion order

// Parses one JSON text. An empty text is "unexpected end of JSON input".
Result<Value> parse(std::string_view text);

// Serialises with the escaping rules; indent < 0 gives the compact form.
std::string dump(const Writer& v, int indent = -1);

// The member for key: an exact match first, else the first that matches
// without regard to case. Null when missing or JSON null.
const Value* member(const Value& obj, std::string_view key);

// Error unless v is an object (or null, which reads as an empty record).
Error expectObject(const Value& v, std::string_view what);

// Typed member readers. Missing or null leaves out unchanged.
Error get(const Value& obj, std::string_view key, std::string& out);
Error get(const Value& obj, std::string_view key, int64_t& out);
Error get(const Value& obj, std::string_view key, int& out);
Error get(const Value& obj, std::string_view key, bool& out);
Error get(const Value& obj, std::string_view key, double& out);
Error get(const Value& obj, std::string_view key, Time& out);
Error get(const Value& obj, std::string_view key, std::optional<bool>& out);

// Value readers (for list items and top-level values).
Error read(const Value& v, std::string_view what, std::string& out);
Error read(const Value& v, std::string_view what, int64_t& out);
Error read(const Value& v, std::string_view what, int& out);
Error read(const Value& v, std::string_view what, bool& out);

// A list member whose items are read by readItem(const Value&, T&) -> Error.
// JSON null leaves the list absent; [] gives an empty, filled list.
template <class T, class F>
Error getList(const Value& obj, std::string_view key, List<T>& out, F readItem) {
  const Value* v = member(obj, key);
  if (v == nullptr) return Error();
  if (!v->is_array()) return errorf("json: cannot read %s into %s of type list", v->type_name(), std::string(key).c_str());
  List<T> items;
  items.markFilled();
  for (const Value& item : *v) {
    T one{};
    if (!item.is_null()) {
      if (Error err = readItem(item, one)) return err;
    }
    items.push_back(std::move(one));
  }
  out = std::move(items);
  return Error();
}

template <class T>
Error getList(const Value& obj, std::string_view key, List<T>& out) {
  return getList(obj, key, out, [&](const Value& v, T& one) { return read(v, key, one); });
}

// A nested record member read by readRecord(const Value&, T&) -> Error.
template <class T, class F>
Error getRecord(const Value& obj, std::string_view key, T& out, F readRecord) {
  const Value* v = member(obj, key);
  if (v == nullptr) return Error();
  if (Error err = expectObject(*v, key)) return err;
  return readRecord(*v, out);
}

// Writing helpers.
Writer timeValue(const Time& t);
template <class T, class F>
Writer listValue(const List<T>& items, F writeItem) {
  if (items.isNull()) return Writer(nullptr);
  Writer arr = Writer::array();
  for (const T& item : items) arr.push_back(writeItem(item));
  return arr;
}
template <class T>
Writer listValue(const List<T>& items) {
  return listValue(items, [](const T& v) { return Writer(v); });
}

}  // namespace tr::json
