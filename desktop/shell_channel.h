// The page's calls and events as they cross the web view. The page posts one
// JSON text per call ({"id":n,"method":"Name","args":[...]}); the app answers
// by running a script that settles that call, and pushes events the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tr::desktop {

struct PageCall {
  int64_t id = 0;
  std::string method;
  std::string argsJSON;  // a JSON array
};

// Reads one posted message; an error for anything that is not a call.
Result<PageCall> parsePageCall(std::string_view message);

// The script that resolves call `id` with the JSON text of its result, or
// rejects it with the error's message.
std::string settleScript(int64_t id, const Result<std::string>& outcome);

// The script that delivers an application event with its JSON data.
std::string eventScript(std::string_view name, std::string_view dataJSON);

}  // namespace tr::desktop
