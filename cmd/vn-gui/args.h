// Positional JSON arguments of a page call, decoded into the method's parameter types. A wrong
// JSON type records the first error; null reads as the zero value (absent for optionals).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vn::gui {

class Args {
 public:
  explicit Args(const nlohmann::json& args) : args_(args) {}

  int64_t I64(size_t i);
  int32_t I32(size_t i);
  bool Bool(size_t i);
  std::string Str(size_t i);
  std::vector<std::string> Strs(size_t i);
  std::vector<int64_t> I64s(size_t i);
  std::optional<int64_t> OptI64(size_t i);
  std::optional<int32_t> OptI32(size_t i);

  // The first decoding error, as an INVALID_ARGUMENT AppError.
  const Error& err() const { return err_; }

 private:
  const nlohmann::json& at(size_t i) const;
  void fail(size_t i, const char* want);

  const nlohmann::json& args_;
  Error err_;
};

}  // namespace vn::gui
