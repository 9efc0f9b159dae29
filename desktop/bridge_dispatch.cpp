// The window's calls by name: the page passes the method's name and its
// arguments as a JSON array, and gets back the result as JSON or the error.
#include <map>

#include "common/strings.h"
#include "desktop/bridge.h"

namespace tr::desktop {
namespace {

using Args = std::vector<const json::Value*>;
using Handler = std::function<Result<json::Writer>(Bridge&, const Args&)>;

// Names the method in every argument error the window sees, for example "bad arguments for SetOn".
Error badArgs(std::string_view name) { return errorf("bad arguments for %s", std::string(name).c_str()); }

// A missing argument or any non-string gives the plain "bad arguments" error, which call()
// recognises by its exact text and rewrites with the method's name.
Result<std::string> text(const Args& a, size_t i) {
  if (i >= a.size() || !a[i]->is_string()) return Error("bad arguments");
  return a[i]->get<std::string>();
}

// Only a JSON boolean is accepted here; the string "true" or the number 1 is refused.
Result<bool> flag(const Args& a, size_t i) {
  if (i >= a.size() || !a[i]->is_boolean()) return Error("bad arguments");
  return a[i]->get<bool>();
}

// A failed operation's error becomes the call's error; success gives JSON null.
Result<json::Writer> none(const Error& err) {
  if (err) return err;
  return json::Writer(nullptr);
}

// Operations whose one argument is a membership id and whose result is an error.
Handler byID(Error (Bridge::*op)(const std::string&)) {
  // Only the first argument is read; any extra arguments are ignored.
  return [op](Bridge& b, const Args& a) -> Result<json::Writer> {
    auto id = text(a, 0);
    if (!id.ok()) return id.error();
    return none((b.*op)(*id));
  };
}

// Whatever arguments the page sends are ignored.
Handler noArgs(Error (Bridge::*op)()) {
  return [op](Bridge& b, const Args&) { return none((b.*op)()); };
}

// Built once on first use as a function-local static. std::less<> lets find() take the string_view
// name without building a std::string.
const std::map<std::string, Handler, std::less<>>& handlers() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"State", [](Bridge& b, const Args&) -> Result<json::Writer> { return toJSON(b.State()); }},
      {"Join",
       [](Bridge& b, const Args& a) -> Result<json::Writer> {
         auto business = text(a, 0), code = text(a, 1), name = text(a, 2);
         // If any of the three is missing or not a string, Join is not called at all.
         if (!business.ok() || !code.ok() || !name.ok()) return Error("bad arguments");
         auto m = b.Join(*business, *code, *name);
         if (!m.ok()) return m.error();
         return toJSON(*m);
       }},
      {"Leave", byID(&Bridge::Leave)},
      {"RepairService", noArgs(&Bridge::RepairService)},
      {"SetOn",
       [](Bridge& b, const Args& a) -> Result<json::Writer> {
         auto id = text(a, 0);
         auto on = flag(a, 1);
         // Both arguments are checked before SetOn runs, so a bad flag never turns anything on or
         // off.
         if (!id.ok() || !on.ok()) return Error("bad arguments");
         return none(b.SetOn(*id, *on));
       }},
      {"RunSetup", byID(&Bridge::RunSetup)},
      {"OpenServer", byID(&Bridge::OpenServer)},
      {"OpenPortal", byID(&Bridge::OpenPortal)},
      {"GetRemoteClient", noArgs(&Bridge::GetRemoteClient)},
      {"DownloadUpdate", noArgs(&Bridge::DownloadUpdate)},
      {"LaunchAtLogin", [](Bridge& b, const Args&) -> Result<json::Writer> { return json::Writer(b.LaunchAtLogin()); }},
      {"SetLaunchAtLogin",
       [](Bridge& b, const Args& a) -> Result<json::Writer> {
         auto on = flag(a, 0);
         if (!on.ok()) return on.error();
         return none(b.SetLaunchAtLogin(*on));
       }},
      {"DeviceName", [](Bridge& b, const Args&) -> Result<json::Writer> { return json::Writer(b.DeviceName()); }},
  };
  return table;
}

}  // namespace

// The name is looked up first, so an unknown method reports "unknown method" even when its
// arguments are also wrong.
Result<json::Writer> Bridge::call(std::string_view name, const json::Value& args) {
  auto it = handlers().find(name);
  if (it == handlers().end()) return errorf("unknown method %s", quote(name).c_str());
  // Null counts as no arguments, so State works with null; an object, string or number is refused.
  if (!args.is_null() && !args.is_array()) return badArgs(name);
  // Holds pointers into args, which outlives the handler call.
  Args list;
  if (args.is_array())
    for (const json::Value& v : args) list.push_back(&v);
  auto res = it->second(*this, list);
  // Any result error whose message is exactly "bad arguments" is renamed with the method's name.
  if (!res.ok() && res.error().message() == "bad arguments") return badArgs(name);
  return res;
}

Result<std::string> Bridge::callJSON(std::string_view name, std::string_view argsJSON) {
  json::Value args;
  // Blank or all-white-space text means no arguments (null), which call() treats as an empty list.
  if (!trimSpace(argsJSON).empty()) {
    auto parsed = json::parse(argsJSON);
    if (!parsed.ok()) return badArgs(name);
    args = std::move(*parsed);
  }
  auto res = call(name, args);
  if (!res.ok()) return res.error();
  // On success the JSON text is returned, for example the membership object for Join or "null" for
  // Leave.
  return json::dump(*res);
}

}  // namespace tr::desktop
