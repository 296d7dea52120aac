/*
 * Checks the descriptor-based names and tables against the generated enumeration types, the
 * exact-match text conversions, and the inclusive one-day limit of HistoryEntryStatusOf. Some
 * expectations pin the current schema, namely the table sizes of EventType and ErrorCode and the
 * missing numbers 10 and 2, so changing those enumerations means updating these numbers.
 */
#include "protocol/enums.h"

#include <gtest/gtest.h>

#include "vn/client/v2/vn.pb.h"

namespace v2 = vn::client::v2;
using namespace vn::protocol;

namespace {

TEST(Enums, StringOfDeclaredAndUndeclaredNumbers) {
  EXPECT_EQ(EnumString(v2::ERROR_CODE_INTERNAL), "ERROR_CODE_INTERNAL");
  // An undeclared number cast to the enumeration type still gives text, the number itself, and a
  // negative number keeps its sign.
  EXPECT_EQ(EnumString(static_cast<v2::EventType>(10)), "10");
  EXPECT_EQ(EnumString(static_cast<v2::OperationStage>(17)), "17");
  EXPECT_EQ(EnumString(v2::LAYOUT_STATUS_UNSET), "LAYOUT_STATUS_UNSET");
  EXPECT_EQ(EnumString(static_cast<v2::ErrorCode>(-3)), "-3");
}

TEST(Enums, TablesHoldExactlyTheDeclaredValues) {
  const auto& names = EnumNames<v2::EventType>();
  const auto& values = EnumValues<v2::EventType>();
  // The table holds only declared numbers: number 10 is not declared even though 11 is, and a name
  // that is not declared is not in values either.
  EXPECT_EQ(names.size(), 11u);
  EXPECT_FALSE(names.contains(10));
  EXPECT_FALSE(values.contains("EVENT_TYPE_QUEUE_STATS"));
  EXPECT_EQ(names.at(11), "EVENT_TYPE_EVENTS_LOST");
  EXPECT_EQ(values.find("EVENT_TYPE_AUTH_CHANGED")->second, 1);
  EXPECT_EQ(EnumNames<v2::ErrorCode>().size(), 10u);
  EXPECT_FALSE(EnumNames<v2::ErrorCode>().contains(2));
}

TEST(Enums, TextConversionsAreExact) {
  EXPECT_EQ(PlatformFromText("linux"), v2::PLATFORM_LINUX);
  EXPECT_EQ(PlatformFromText("windows"), v2::PLATFORM_WINDOWS);
  EXPECT_EQ(PlatformFromText("macos"), v2::PLATFORM_MACOS);
  // A difference in case alone, or empty text, gives value 0.
  EXPECT_EQ(PlatformFromText("Linux"), v2::PLATFORM_UNSPECIFIED);
  EXPECT_EQ(PlatformFromText(""), v2::PLATFORM_UNSPECIFIED);
  EXPECT_EQ(LoginActionStatusFromText("pending"), v2::LOGIN_ACTION_STATUS_PENDING);
  EXPECT_EQ(LoginActionStatusFromText("authed"), v2::LOGIN_ACTION_STATUS_AUTHED);
  EXPECT_EQ(LoginActionStatusFromText("expired"), v2::LOGIN_ACTION_STATUS_UNSPECIFIED);
  EXPECT_EQ(LayoutStatusFromText("tracking"), v2::LAYOUT_STATUS_TRACKING);
  EXPECT_EQ(LayoutStatusFromText("local_custom"), v2::LAYOUT_STATUS_LOCAL_CUSTOM);
  EXPECT_EQ(LayoutStatusFromText("Tracking"), v2::LAYOUT_STATUS_UNSET);
  EXPECT_EQ(RootHealthFromText("ok"), v2::ROOT_HEALTH_OK);
  EXPECT_EQ(RootHealthFromText("missing"), v2::ROOT_HEALTH_MISSING);
  EXPECT_EQ(RootHealthFromText("failed"), v2::ROOT_HEALTH_FAILED);
  EXPECT_EQ(RootHealthFromText("OK"), v2::ROOT_HEALTH_UNSPECIFIED);
}

TEST(Enums, HistoryStatusUsesTheInclusiveDay) {
  vn::Time created{.unix_seconds = 1'700'000'000};
  // at gives a time a number of seconds, and optionally nanoseconds, after created.
  auto at = [&](int64_t secs, int32_t nanos = 0) { return vn::Time{.unix_seconds = created.unix_seconds + secs, .nanos = nanos}; };
  // Exactly 86400 seconds still counts as pending, while one nanosecond more is already failed.
  EXPECT_EQ(HistoryEntryStatusOf(std::nullopt, created, at(86400)), v2::HISTORY_ENTRY_STATUS_PENDING);
  EXPECT_EQ(HistoryEntryStatusOf(std::nullopt, created, at(86401)), v2::HISTORY_ENTRY_STATUS_FAILED);
  EXPECT_EQ(HistoryEntryStatusOf(std::nullopt, created, at(86400, 1)), v2::HISTORY_ENTRY_STATUS_FAILED);
  // A now before created gives a negative difference, which is under a day, so the entry is
  // pending.
  EXPECT_EQ(HistoryEntryStatusOf(std::nullopt, created, at(-5)), v2::HISTORY_ENTRY_STATUS_PENDING);
  // A completion time makes the entry completed, however much time has passed.
  EXPECT_EQ(HistoryEntryStatusOf(at(10), created, at(999999)), v2::HISTORY_ENTRY_STATUS_COMPLETED);
}

}  // namespace
