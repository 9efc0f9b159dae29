// Error values and Result<T>: the one error model of the project.
// No exception crosses a function boundary of ours; an operation returns an
// Error (empty on success) or a Result<T>. Wrapping keeps the cause, giving
// the "what: cause" text that the product shows.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tr {

// Kinds that callers must recognise; an HTTP status is also a valid kind.
enum ErrorKind : int {
  kNoKind = 0,
  kNotExist = -1,     // file or directory missing
  kCanceled = -2,     // context canceled
  kDeadline = -3,     // context deadline exceeded
  kPermission = -4,   // access denied
  kClosed = -5,       // use of a closed connection or listener
  kRefused = -6,      // connection refused
  kAddrInUse = -7,    // address already in use
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int kind = kNoKind)
      : failed_(true), kind_(kind), message_(std::move(message)) {}

  // True when this is an error (Go's err != nil).
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }

  const std::string& message() const { return message_; }
  int kind() const { return kind_; }
  bool is(int kind) const { return failed_ && kind_ == kind; }

 private:
  bool failed_ = false;
  int kind_ = kNoKind;
  std::string message_;
};

// printf-style error.
Error errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "what: cause"; keeps the cause's kind. Wrapping success gives success.
Error wrap(const Error& cause, std::string_view what);

// An error from errno: "op: strerror(errnum)", with the matching kind.
Error sysError(std::string_view op, int errnum);

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) { assert(err_); }  // NOLINT

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace tr
