// Texts of the protocol's enumerations: value names, the two lookup tables per enumeration, and
// the conversions from the backend's and the store's words.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace google::protobuf {
class EnumDescriptor;
template <typename E>
const EnumDescriptor* GetEnumDescriptor();
}  // namespace google::protobuf

namespace vn::client::v2 {
enum RootHealth : int;
enum Platform : int;
enum LoginActionStatus : int;
enum HistoryEntryStatus : int;
enum LayoutStatus : int;
}  // namespace vn::client::v2

namespace vn::protocol {

using EnumNameTable = std::map<int32_t, std::string>;
using EnumValueTable = std::map<std::string, int32_t, std::less<>>;

// The declared name of `number`, or the number in decimal when the enumeration does not declare
// it (enumerations are open: an unknown number is carried, never an error).
std::string EnumString(const google::protobuf::EnumDescriptor* type, int number);

// Number to name and name to number, holding exactly the declared values. Built once for every
// enumeration of the protocol file; read-only afterwards.
const EnumNameTable& EnumNames(const google::protobuf::EnumDescriptor* type);
const EnumValueTable& EnumValues(const google::protobuf::EnumDescriptor* type);

template <typename E>
std::string EnumString(E value) {
  return EnumString(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}
template <typename E>
const EnumNameTable& EnumNames() {
  return EnumNames(google::protobuf::GetEnumDescriptor<E>());
}
template <typename E>
const EnumValueTable& EnumValues() {
  return EnumValues(google::protobuf::GetEnumDescriptor<E>());
}

// Exact, case-sensitive conversions; any other text gives value 0.
client::v2::Platform PlatformFromText(std::string_view name);                    // "linux", "windows", "macos"
client::v2::LoginActionStatus LoginActionStatusFromText(std::string_view name);  // "pending", "authed"
client::v2::LayoutStatus LayoutStatusFromText(std::string_view name);            // "tracking", "local_custom"
client::v2::RootHealth RootHealthFromText(std::string_view name);                // "ok", "missing", "failed"

// Completed when the entry has a completion time; otherwise pending while at most 24 hours
// (inclusive) have passed since its creation, and failed after that.
client::v2::HistoryEntryStatus HistoryEntryStatusOf(const std::optional<Time>& completed_at, const Time& created_at,
                                                    const Time& now);

}  // namespace vn::protocol
