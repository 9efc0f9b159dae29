// String building for a toolchain without std::format: printf-style
// formatting, Go-style %q quoting, and small text helpers.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace tr {

std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* fmt, va_list ap);

// Double-quoted with backslash escapes (the %q of the product's messages).
std::string quote(std::string_view s);

std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::vector<std::string> split(std::string_view s, char sep);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Lower-case hex of bytes.
std::string hexEncode(std::string_view bytes);

}  // namespace tr
