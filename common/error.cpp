/*
 * Builds the project's Error values: printf-style messages, "what: cause" wrapping that keeps the
 * cause's kind, and errno failures turned into "op: reason" texts with a matching kind.
 */
#include "common/error.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "common/strings.h"

namespace tr {

Error errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrprintf(fmt, ap);
  va_end(ap);
  return Error(std::move(s));
}

Error wrap(const Error& cause, std::string_view what) {
  if (!cause) return Error();
  std::string msg(what);
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), cause.kind());
}

Error sysError(std::string_view op, int errnum) {
  int kind = kNoKind;
  // Only these errno values get a kind; any other leaves kNoKind, and the strerror text is still
  // in the message.
  switch (errnum) {
    case ENOENT: kind = kNotExist; break;
    case EACCES:
    case EPERM: kind = kPermission; break;
    case ECONNREFUSED: kind = kRefused; break;
    case EADDRINUSE: kind = kAddrInUse; break;
    default: break;
  }
  std::string msg(op);
  msg += ": ";
  msg += std::strerror(errnum);
  return Error(std::move(msg), kind);
}

}  // namespace tr
