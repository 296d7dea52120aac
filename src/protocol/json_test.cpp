/*
 * Checks each protocol JSON rendering against fixed expected text. The table test builds one
 * message per case and compares PlainJson, CanonicalJson and CanonicalJsonProtoNames after parsing
 * both sides with nlohmann::json, so key order and whitespace do not matter there. The second test
 * compares raw strings to pin declaration order and escaping. The third requires canonical
 * rendering to fail for an out-of-range timestamp.
 */
#include "protocol/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vn/client/v2/vn.pb.h"

namespace v2 = vn::client::v2;
using nlohmann::json;
using namespace vn::protocol;

namespace {

// One table row: a name shown by SCOPED_TRACE, a factory that builds a fresh message, and the
// expected text of the three renderings in the order plain, canonical, proto names.
struct Case {
  const char* name;
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
  const char* plain;
  const char* canonical;
  const char* proto_names;
};

// Builds an M, lets the lambda fill it and returns it as a base Message, so cases of different
// message types fit in one vector.
template <typename M>
std::unique_ptr<google::protobuf::Message> Make(std::function<void(M&)> fill) {
  auto m = std::make_unique<M>();
  fill(*m);
  return m;
}

TEST(Json, ThreeRenderings) {
  std::vector<Case> cases = {
      {"failed operation",
       [] {
         // The plain form writes enums as numbers and writes the Operation.result group as
         // "Result" holding the member "Error". The canonical forms use enum names and the
         // member's own key "error", with no group key.
         return Make<v2::Operation>([](auto& op) {
           op.set_op_id("01H");
           op.set_kind(v2::OPERATION_KIND_SNAPSHOT);
           op.set_state(v2::OPERATION_STATE_FAILED);
           op.set_stage(v2::OPERATION_STAGE_BUILDING);
           op.mutable_error()->set_code(v2::ERROR_CODE_INTERNAL);
           op.mutable_error()->set_message("boom");
         });
       },
       R"({"op_id":"01H","kind":1,"state":4,"stage":1,"Result":{"Error":{"code":8,"message":"boom"}}})",
       R"({"opId":"01H","kind":"OPERATION_KIND_SNAPSHOT","state":"OPERATION_STATE_FAILED",
           "stage":"OPERATION_STAGE_BUILDING","error":{"code":"ERROR_CODE_INTERNAL","message":"boom"}})",
       R"({"op_id":"01H","kind":"OPERATION_KIND_SNAPSHOT","state":"OPERATION_STATE_FAILED",
           "stage":"OPERATION_STAGE_BUILDING","error":{"code":"ERROR_CODE_INTERNAL","message":"boom"}})"},
      {"operation without result and an undeclared stage",
       [] {
         return Make<v2::Operation>([](auto& op) {
           op.set_op_id("auto:5:main");
           // 17 is not a declared OperationStage value. All three renderings must keep it as the
           // number 17, and the plain form still writes "Result":null.
           op.set_stage(static_cast<v2::OperationStage>(17));
         });
       },
       R"({"op_id":"auto:5:main","stage":17,"Result":null})", R"({"opId":"auto:5:main","stage":17})",
       R"({"op_id":"auto:5:main","stage":17})"},
      {"optional width present as 0",
       [] { return Make<v2::CatalogGameImage>([](auto& i) { i.set_width(0); }); }, R"({"width":0})",
       R"({"width":0})", R"({"width":0})"},
      {"optional width absent", [] { return Make<v2::CatalogGameImage>([](auto&) {}); }, "{}", "{}", "{}"},
      {"int64 above 2^53",
       [] {
         return Make<v2::SaveHistoryEntry>([](auto& e) {
           // 2^53+1 cannot be held exactly by a double. nlohmann parses it as an integer, so the
           // plain form's bare number is compared exactly, while both canonical forms quote it as
           // a string.
           e.set_history_id(9007199254740993);
           e.set_status(v2::HISTORY_ENTRY_STATUS_PENDING);
         });
       },
       R"({"history_id":9007199254740993,"status":2})",
       R"({"historyId":"9007199254740993","status":"HISTORY_ENTRY_STATUS_PENDING"})",
       R"({"history_id":"9007199254740993","status":"HISTORY_ENTRY_STATUS_PENDING"})"},
      {"present zero timestamp",
       [] { return Make<v2::SaveInfo>([](auto& s) { s.mutable_last_snapshot_at(); }); },
       R"({"last_snapshot_at":{}})", R"({"lastSnapshotAt":"1970-01-01T00:00:00Z"})",
       R"({"last_snapshot_at":"1970-01-01T00:00:00Z"})"},
      {"oneof member set to the empty text",
       [] { return Make<v2::RestoreSnapshotRequest>([](auto& r) { r.set_destination_path(""); r.set_force(true); }); },
       R"({"Target":{"DestinationPath":""},"force":true})", R"({"destinationPath":"","force":true})",
       R"({"destination_path":"","force":true})"},
      {"optional message fields are not groups",
       [] {
         // location is an `optional` message field. Its synthetic group is not written as a group,
         // but the real group Variant inside it appears as null in the plain form.
         return Make<v2::MonitorSpec>([](auto& s) { s.mutable_location()->set_resolved_path(""); });
       },
       R"({"location":{"Variant":null,"resolved_path":""}})", R"({"location":{"resolvedPath":""}})",
       R"({"location":{"resolved_path":""}})"},
      {"path template inside a state",
       [] {
         return Make<v2::MonitoredGameState>([](auto& s) {
           s.set_game_id(3);
           // path holds the oneof wrapper message, so the plain form nests "Path":{"Dir":...}
           // while the canonical forms write the member directly as dir.
           s.mutable_path()->set_dir("{HOME}/s");
           // Repeated int64 ids are numbers in the plain form and quoted strings in the canonical
           // forms.
           s.add_compatible_layout_ids(12);
         });
       },
       R"({"game_id":3,"path":{"Path":{"Dir":"{HOME}/s"}},"compatible_layout_ids":[12]})",
       R"({"gameId":"3","path":{"dir":"{HOME}/s"},"compatibleLayoutIds":["12"]})",
       R"({"game_id":"3","path":{"dir":"{HOME}/s"},"compatible_layout_ids":["12"]})"},
      {"bytes and an event payload",
       [] {
         return Make<v2::Event>([](auto& e) {
           e.set_event_type(v2::EVENT_TYPE_AUTH_CHANGED);
           // Asking for the mutable payload message selects that oneof member, so an empty
           // AuthState still appears as {} in every form.
           e.mutable_auth_state();
         });
       },
       R"({"event_type":1,"Payload":{"AuthState":{}}})", R"({"eventType":"EVENT_TYPE_AUTH_CHANGED","authState":{}})",
       R"({"event_type":"EVENT_TYPE_AUTH_CHANGED","auth_state":{}})"},
      {"bytes",
       [] { return Make<v2::SaveRoot>([](auto& r) { r.set_save_layout_json("{}"); r.set_platform(v2::PLATFORM_LINUX); }); },
       R"({"platform":1,"save_layout_json":"e30="})", R"({"platform":"PLATFORM_LINUX","saveLayoutJson":"e30="})",
       R"({"platform":"PLATFORM_LINUX","save_layout_json":"e30="})"},
      {"unknown field 6 stays off JSON",
       [] {
         // The parsed bytes carry game_id 42 and the reserved field 6. The field is kept as
         // unknown but must not appear in any of the three outputs.
         return Make<v2::MonitoredGame>([](auto& g) { ASSERT_TRUE(g.ParseFromString(std::string("\x08\x2a\x30\x07", 4))); });
       },
       R"({"game_id":42})", R"({"gameId":"42"})", R"({"game_id":"42"})"},
  };
  for (const Case& c : cases) {
    // Labels every failure inside this iteration with the case name.
    SCOPED_TRACE(c.name);
    auto msg = c.make();
    // The streamed PlainJson text is printed only when the comparison fails, to show the actual
    // output.
    EXPECT_EQ(json::parse(PlainJson(*msg)), json::parse(c.plain)) << PlainJson(*msg);
    auto canonical = CanonicalJson(*msg);
    // ASSERT ends the test at the first failing canonical rendering, because the dereference on
    // the next line needs a value.
    ASSERT_TRUE(canonical) << canonical.error().Text();
    EXPECT_EQ(json::parse(*canonical), json::parse(c.canonical)) << *canonical;
    auto proto_names = CanonicalJsonProtoNames(*msg);
    ASSERT_TRUE(proto_names) << proto_names.error().Text();
    EXPECT_EQ(json::parse(*proto_names), json::parse(c.proto_names)) << *proto_names;
  }
}

TEST(Json, PlainFormKeepsDeclarationOrderAndGoEscaping) {
  v2::SaveInfo s;
  s.set_save_id("<main>&");
  s.set_snapshot_count(3);
  s.mutable_last_snapshot_at()->set_seconds(1700000000);
  EXPECT_EQ(PlainJson(s),
            R"({"save_id":"\u003cmain\u003e\u0026","snapshot_count":3,"last_snapshot_at":{"seconds":1700000000}})");
  v2::RestoreSnapshotRequest r;
  r.set_game_id(1);
  r.set_force(true);
  // The unset Target group sits as null between game_id and force, at its first member's declared
  // position.
  EXPECT_EQ(PlainJson(r), R"({"game_id":1,"Target":null,"force":true})");
}

TEST(Json, CanonicalFailsOutsideTheTimestampRange) {
  v2::SaveInfo s;
  s.mutable_last_snapshot_at()->set_seconds(-62135596801);  // one second before year 1
  auto out = CanonicalJson(s);
  // Both canonical forms must fail; the plain form is not checked here.
  EXPECT_FALSE(out);
  EXPECT_FALSE(CanonicalJsonProtoNames(s));
}

}  // namespace
