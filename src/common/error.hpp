// Errors as values.
//
// An Error carries an English message, an optional wrapped cause and, for sentinel errors,
// an identity. Wrapping keeps the inner text after a colon ("listen on :8420: address in
// use") and keeps sentinels testable through any number of wraps:
//
//   inline const Error ErrNoSuchDevice = Error::sentinel("no such device");
//   return std::unexpected(wrap(ErrNoSuchDevice, "forget {}", mac));
//   ...
//   if (is(result.error(), ErrNoSuchDevice)) ...
//
// Expected failures travel as Result<T>; exceptions are for bugs only.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace corvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A sentinel has an identity of its own that survives copying and wrapping. Define each
  // one once, as an inline const at namespace scope.
  static Error sentinel(std::string message);

  // The full text: this error's own context followed by ": " and the cause's text.
  [[nodiscard]] std::string message() const;
  [[nodiscard]] const Error* cause() const { return cause_.get(); }
  [[nodiscard]] const void* identity() const { return identity_.get(); }

  // Returns a new error whose text is `context: <this error's text>`.
  [[nodiscard]] Error wrapped(std::string context) const;
  // Returns a new error with exactly the given text that still answers is() for this
  // error: for messages where the wrapped text is not at the end ("%w: %v").
  [[nodiscard]] Error retold(std::string text) const;

  friend bool is(const Error& err, const Error& target);

 private:
  std::string message_;  // this level's own text (may be empty for a pure wrapper)
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> identity_;  // set only on sentinels; shared by their copies
  bool whole_ = false;                   // message_ is the whole text; the cause adds none
};

// True when err or any error it wraps is the sentinel target.
[[nodiscard]] bool is(const Error& err, const Error& target);

template <typename T = void>
using Result = std::expected<T, Error>;

// An Error built from a format string.
template <typename... Args>
[[nodiscard]] Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps err with a formatted context: wrap(err, "listen on {}", addr).
template <typename... Args>
[[nodiscard]] Error wrap(const Error& err, fmt::format_string<Args...> f, Args&&... args) {
  return err.wrapped(fmt::format(f, std::forward<Args>(args)...));
}

// Shorthand for returning a failure: return fail("bad -cidr: {}", ...);
template <typename... Args>
[[nodiscard]] std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error err) {
  return std::unexpected(std::move(err));
}

// Context cancellation sentinels, shared by everything that takes a Context.
inline const Error ErrCanceled = Error::sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string> {
  auto format(const corvane::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
