// Printf-style formatting with the verbs our messages are written in:
//   %s text, %d decimal, %x lower-case hex, %q Quote, %v default form, %+v record with field names,
//   %w an error's text (Errorf also wraps it, so Is/As find it), %% a percent sign.
// Flags, width and precision ("%5d", "%-8s", "%.2f", "%08x") work as in printf.
//
// A record prints under %v / %+v when it provides, found by argument-dependent lookup,
//   std::string FormatValue(const T&, bool plus)
// (plus: "{Field:value Field:value}", else "{value value}"); a type with `std::string String() const`
// prints that text under %v and %s.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace vn {

class FmtArg {
 public:
  enum class Kind { kNil, kStr, kInt, kUint, kFloat, kBool, kError, kCustom };

  FmtArg(std::nullptr_t) : kind_(Kind::kNil) {}
  FmtArg(const char* s) : kind_(s ? Kind::kStr : Kind::kNil), str_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(Kind::kStr), str_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kStr), str_(s) {}
  FmtArg(bool b) : kind_(Kind::kBool), u_(b) {}
  FmtArg(char c) : kind_(Kind::kInt), i_(c) {}
  template <std::signed_integral T>
  FmtArg(T v) : kind_(Kind::kInt), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::kUint), u_(v) {}
  template <std::floating_point T>
  FmtArg(T v) : kind_(Kind::kFloat), f_(static_cast<double>(v)) {}
  FmtArg(const Error& e) : kind_(Kind::kError), err_(e) {}
  template <typename T>
    requires std::is_enum_v<T>
  FmtArg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}
  template <typename T>
  FmtArg(const std::optional<T>& v) : FmtArg(v ? FmtArg(*v) : FmtArg(nullptr)) {}
  template <typename T>
    requires requires(const T& t) {
      { FormatValue(t, true) } -> std::convertible_to<std::string>;
    }
  FmtArg(const T& v) : kind_(Kind::kCustom), custom_([&v](bool plus) { return FormatValue(v, plus); }) {}
  template <typename T>
    requires(requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    } && !requires(const T& t) { FormatValue(t, true); })
  FmtArg(const T& v) : kind_(Kind::kStr), str_(v.String()) {}

  Kind kind() const { return kind_; }
  const std::string& str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  const Error& err() const { return err_; }
  std::string Custom(bool plus) const { return custom_(plus); }

 private:
  Kind kind_;
  std::string str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  Error err_;
  std::function<std::string(bool)> custom_;
};

// Formats `format` with `args`; appends each %w error to `wrapped` when given.
std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args,
                       std::vector<Error>* wrapped = nullptr);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return FormatArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

// A new error with the formatted text; every %w argument is wrapped and stays findable.
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  std::vector<Error> wrapped;
  std::string text = FormatArgs(format, std::vector<FmtArg>{FmtArg(args)...}, &wrapped);
  return Error::Wrap(std::move(text), std::move(wrapped));
}

}  // namespace vn
