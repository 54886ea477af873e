// Errors as values: a German text passed up unchanged to whoever shows it.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool set_ = false;
};

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A value together with an error, like Go's (value, err) pair. The value may
// be meaningful even when err is set (the runner returns output with its error).
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : err(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return !err; }
};

}  // namespace base
