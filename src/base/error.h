// Errors as values: an immutable, cheaply copied `Error` (empty means success) with a text,
// wrapped causes and an identity. Sentinels are compared by identity through any wrapping.
//
// Neither an Error nor a Result may be dropped: the build refuses a call whose returned error is
// ignored. Where ignoring one is right, say so with IgnoreError and why in a comment.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace vn {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with its own identity (use for sentinels and one-off failures).
  static Error New(std::string text);
  // An error whose text is `text` and which wraps `causes` (found by Is/As).
  static Error Wrap(std::string text, std::vector<Error> causes);
  // A system error: "op path: message" (or "op: message" without a path, or the bare message
  // without either), keeping errno.
  static Error Sys(std::string_view op, std::string_view path, int err);
  static Error Sys(std::string_view op, int err) { return Sys(op, {}, err); }
  // A typed error carrying `value`; As<T> finds it. `text` is what Text() shows; `causes`
  // stay findable by Is/As through it.
  template <typename T>
  static Error Typed(T value, std::string text, std::vector<Error> causes = {});

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when this is an error
  const std::string& Text() const;
  const std::vector<Error>& Causes() const;
  int Errno() const;  // errno of this very error, 0 if none

  // Identity: two errors are the same when they come from the same New/Wrap/Sys call.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  // Used by As<T>; returns this error's typed payload when it is a T.
  const void* TypedPayload(const std::type_info& type) const;

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
  static Error MakeTyped(std::shared_ptr<const void> value, const std::type_info& type, std::string text,
                         std::vector<Error> causes);
};

// The success value of functions returning only an Error.
inline const Error kOk{};

// True when `target` is `err` or any error in its chain (depth first through every cause).
bool Is(const Error& err, const Error& target);
// True when `err` or any error in its chain is a system error with this errno.
bool Is(const Error& err, int errnum);

// The first typed payload of type T in `err`'s chain, or nullptr.
template <typename T>
const T* As(const Error& err);

// Joins several errors into one whose text is the non-empty texts separated by "\n".
// Returns success when all are successes.
Error Join(const std::vector<Error>& errs);

// A value or an error: std::expected, under a type that may not be dropped either.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

// Drops an error on purpose; the call site says why that is fine.
inline void IgnoreError(const Error&) {}
template <typename T>
void IgnoreError(const Result<T>&) {}

// Shorthand for returning an error from a Result<T> function.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// ---- implementation details ----

struct Error::Rep {
  std::string text;
  std::vector<Error> causes;
  int err_no = 0;
  std::shared_ptr<const void> typed;
  const std::type_info* type = nullptr;
};

template <typename T>
Error Error::Typed(T value, std::string text, std::vector<Error> causes) {
  return MakeTyped(std::make_shared<const T>(std::move(value)), typeid(T), std::move(text), std::move(causes));
}

namespace detail {
const void* FindTyped(const Error& err, const std::type_info& type);
}

template <typename T>
const T* As(const Error& err) {
  return static_cast<const T*>(detail::FindTyped(err, typeid(T)));
}

}  // namespace vn
