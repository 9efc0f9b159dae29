// Reading the administrator step's answer: the agent's admin command writes
// its outcome as one JSON line, the last line of its standard output.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tr::desktop {

inline constexpr const char* kUnreadableAnswer = "the administrator step gave an answer Tessaroute couldn't read";

// The outcome line when it says "ok"; otherwise its "error" text, or
// "the change didn't go through" when it gives none.
Result<std::string> parseResult(std::string_view output);

}  // namespace tr::desktop
