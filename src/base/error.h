// The error value of the whole program: a text, an optional cause and an
// identity for named errors. An empty Error means success. Immutable after
// construction, so safe to copy and share between threads.
#pragma once
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A new error with this text and no cause.
  static Error New(std::string text);

  // An error whose text is `text` and whose cause is `cause`, so that
  // Is(cause) holds for the result ("%w"). The text is given whole; callers
  // usually write it as context + ": " + cause.Text().
  static Error Wrap(std::string text, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  // The text; empty for no error.
  const std::string& Text() const;
  // The direct cause, or no error.
  Error Cause() const;
  // Whether this error or any error in its cause chain is `target` (the same
  // value, not merely the same text). Named errors are tested this way.
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// "prefix: <cause text>" keeping the cause (the common "ctx: %w").
inline Error Wrap(std::string_view prefix, const Error& cause) {
  return Error::Wrap(std::string(prefix) + ": " + cause.Text(), cause);
}

// A new error from a format string; arguments of type Error print their
// text, and no cause is kept ("%v").
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// A value together with the error of the operation that made it; the value
// is meaningful only when err is empty. Works with structured bindings:
//   auto [cmd, err] = profile.MakeStartComand(values);
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
