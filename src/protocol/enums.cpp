/*
 * Supplies the names and lookup tables of the protocol's enumerations from protobuf descriptors,
 * plus fixed text conversions and the history status rule. Tables for every top-level enumeration
 * of the file that defines ErrorDetail are built on first use into a function-local static.
 * EnumNames and EnumValues return references into that static, which stay valid for the rest of
 * the program. EnumString does not use the tables and asks the descriptor directly, so it also
 * works for enumerations outside that file.
 */
#include "protocol/enums.h"

#include <stdexcept>
#include <unordered_map>

#include "vn/client/v2/vn.pb.h"

namespace vn::protocol {

namespace v2 = client::v2;
namespace pb = google::protobuf;

namespace {

struct Tables {
  EnumNameTable names;
  EnumValueTable values;
};

using AllTables = std::unordered_map<const pb::EnumDescriptor*, Tables>;

AllTables BuildTables() {
  AllTables all;
  // ErrorDetail serves only to reach the file descriptor. enum_type lists only the file's
  // top-level enumerations, so enumerations nested inside messages get no table.
  const pb::FileDescriptor* file = v2::ErrorDetail::descriptor()->file();
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const pb::EnumDescriptor* e = file->enum_type(i);
    Tables& t = all[e];
    for (int j = 0; j < e->value_count(); ++j) {
      // emplace keeps the first entry for a key, so when two names share one number, names keeps
      // the first declared name while values holds both names.
      t.names.emplace(e->value(j)->number(), e->value(j)->name());
      t.values.emplace(e->value(j)->name(), e->value(j)->number());
    }
  }
  return all;
}

const Tables& TablesOf(const pb::EnumDescriptor* type) {
  // Every enumeration of the protocol file, built on first use and never changed again.
  static const AllTables all = BuildTables();
  auto it = all.find(type);
  // Asking for an enumeration from another file is a programming error and throws instead of
  // returning an empty table.
  if (it == all.end()) throw std::logic_error("protocol: enumeration outside the protocol file");
  return it->second;
}

}  // namespace

std::string EnumString(const pb::EnumDescriptor* type, int number) {
  // An undeclared number falls back to its decimal text, with a minus sign when it is negative.
  if (const pb::EnumValueDescriptor* v = type->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

const EnumNameTable& EnumNames(const pb::EnumDescriptor* type) { return TablesOf(type).names; }
const EnumValueTable& EnumValues(const pb::EnumDescriptor* type) { return TablesOf(type).values; }

v2::Platform PlatformFromText(std::string_view name) {
  if (name == "linux") return v2::PLATFORM_LINUX;
  if (name == "windows") return v2::PLATFORM_WINDOWS;
  if (name == "macos") return v2::PLATFORM_MACOS;
  return v2::PLATFORM_UNSPECIFIED;
}

v2::LoginActionStatus LoginActionStatusFromText(std::string_view name) {
  if (name == "pending") return v2::LOGIN_ACTION_STATUS_PENDING;
  if (name == "authed") return v2::LOGIN_ACTION_STATUS_AUTHED;
  return v2::LOGIN_ACTION_STATUS_UNSPECIFIED;
}

v2::LayoutStatus LayoutStatusFromText(std::string_view name) {
  if (name == "tracking") return v2::LAYOUT_STATUS_TRACKING;
  if (name == "local_custom") return v2::LAYOUT_STATUS_LOCAL_CUSTOM;
  return v2::LAYOUT_STATUS_UNSET;
}

v2::RootHealth RootHealthFromText(std::string_view name) {
  if (name == "ok") return v2::ROOT_HEALTH_OK;
  if (name == "missing") return v2::ROOT_HEALTH_MISSING;
  if (name == "failed") return v2::ROOT_HEALTH_FAILED;
  return v2::ROOT_HEALTH_UNSPECIFIED;
}

v2::HistoryEntryStatus HistoryEntryStatusOf(const std::optional<Time>& completed_at, const Time& created_at,
                                            const Time& now) {
  if (completed_at) return v2::HISTORY_ENTRY_STATUS_COMPLETED;
  constexpr int64_t kDay = 86400;
  // Compare (now - created) with one day to the nanosecond without overflowing.
  int64_t secs = now.unix_seconds - created_at.unix_seconds;
  int64_t nanos = int64_t{now.nanos} - created_at.nanos;
  if (nanos < 0) {
    secs -= 1;
    nanos += 1'000'000'000;
  }
  bool within = secs < kDay || (secs == kDay && nanos == 0);
  return within ? v2::HISTORY_ENTRY_STATUS_PENDING : v2::HISTORY_ENTRY_STATUS_FAILED;
}

}  // namespace vn::protocol
