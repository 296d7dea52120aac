/*
 * Decodes the positional arguments of a page call from a JSON array into C++ values. The first
 * type error is recorded in err_ as an INVALID_ARGUMENT AppError that names the 1-based argument
 * position. Every getter reads its slot through at, so a missing index or a non-array args value
 * reads as null and yields the zero value or nullopt without an error. A caller decodes all its
 * parameters and then checks err() once.
 */
#include "args.h"

#include <limits>

#include "apperror.h"
#include "base/format.h"

namespace vn::gui {

namespace {
// A static null so at can return a reference for slots that do not exist.
const nlohmann::json kNull;


// Unsigned JSON numbers are only checked against hi, since they cannot be below lo. A float passes
// only if it is whole and in range: 3.0 gives 3, while 3.5 or 1e30 for int32 gives nullopt.
std::optional<int64_t> AsInt(const nlohmann::json& v, int64_t lo, int64_t hi) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < lo || n > hi) return std::nullopt;
    return n;
  }
  if (v.is_number_float()) {
    // JavaScript numbers arrive as doubles; whole values are integers.
    double d = v.get<double>();
    if (d != static_cast<double>(static_cast<int64_t>(d)) || d < static_cast<double>(lo) ||
        d > static_cast<double>(hi)) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}
}  // namespace

// args_ is a reference, so the JSON passed to the constructor must outlive this Args.
const nlohmann::json& Args::at(size_t i) const {
  if (!args_.is_array() || i >= args_.size()) return kNull;
  return args_[i];
}

void Args::fail(size_t i, const char* want) {
  // Later errors are ignored, so err() names the first bad argument. For example, i = 0 gives
  // "argument 1: expected a string".
  if (err_) return;
  err_ = AppError{"INVALID_ARGUMENT", Sprintf("argument %d: expected %s", static_cast<int64_t>(i + 1), want)}
             .ToError();
}

// Null and a wrong type both give 0 here; only err() tells them apart.
int64_t Args::I64(size_t i) { return OptI64(i).value_or(0); }

int32_t Args::I32(size_t i) { return OptI32(i).value_or(0); }

std::optional<int64_t> Args::OptI64(size_t i) {
  const auto& v = at(i);
  if (v.is_null()) return std::nullopt;
  auto n = AsInt(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  // On failure the empty optional is returned after the error is recorded.
  if (!n) fail(i, "an integer");
  return n;
}

std::optional<int32_t> Args::OptI32(size_t i) {
  const auto& v = at(i);
  if (v.is_null()) return std::nullopt;
  auto n = AsInt(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  if (!n) {
    fail(i, "a 32-bit integer");
    return std::nullopt;
  }
  // The cast cannot change the value, because AsInt already checked the int32 range.
  return static_cast<int32_t>(*n);
}

bool Args::Bool(size_t i) {
  const auto& v = at(i);
  if (v.is_null()) return false;
  if (!v.is_boolean()) {
    fail(i, "a boolean");
    return false;
  }
  return v.get<bool>();
}

std::string Args::Str(size_t i) {
  const auto& v = at(i);
  if (v.is_null()) return {};
  if (!v.is_string()) {
    fail(i, "a string");
    return {};
  }
  return v.get<std::string>();
}

std::vector<std::string> Args::Strs(size_t i) {
  const auto& v = at(i);
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    fail(i, "a list of strings");
    return out;
  }
  for (const auto& e : v) {
    if (!e.is_string()) {
      fail(i, "a list of strings");
      // One bad element discards the whole list rather than returning a partial one.
      return {};
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<int64_t> Args::I64s(size_t i) {
  const auto& v = at(i);
  std::vector<int64_t> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    fail(i, "a list of integers");
    return out;
  }
  for (const auto& e : v) {
    auto n = AsInt(e, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    if (!n) {
      // As with Strs, one bad element empties the result.
      fail(i, "a list of integers");
      return {};
    }
    out.push_back(*n);
  }
  return out;
}

}  // namespace vn::gui
