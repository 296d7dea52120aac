/*
 * Pins the shape of the generated vn.proto schema through the descriptor pool: file name, package,
 * dependency, counts, message and enum indices, reserved numbers and names, named oneofs, optional
 * message fields, and the service's call order and streaming kind. The last test round-trips wire
 * bytes to show that unknown fields are kept and written back. Reordering or extending the schema
 * breaks these tests, so any such change must update the expected numbers here as well.
 */
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "vn/client/v2/vn.grpc.pb.h"
#include "vn/client/v2/vn.pb.h"

namespace v2 = vn::client::v2;
namespace pb = google::protobuf;

namespace {

// Looks the file up by its registered path in the generated pool, which holds the descriptors of
// the generated code included above.
const pb::FileDescriptor* File() {
  return pb::DescriptorPool::generated_pool()->FindFileByName("vn/client/v2/vn.proto");
}

TEST(Schema, RegisteredUnderItsFileNameWithItsCounts) {
  const pb::FileDescriptor* f = File();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "vn.client.v2");
  EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(f->dependency_count(), 1);
  EXPECT_EQ(f->dependency(0)->name(), "google/protobuf/timestamp.proto");
  // There are 91 top-level messages and 11 enums. The loop below requires that none of them nest
  // types, so every message and enum can be found by its plain name at file level.
  EXPECT_EQ(f->message_type_count(), 91);
  EXPECT_EQ(f->enum_type_count(), 11);
  ASSERT_EQ(f->service_count(), 1);
  EXPECT_EQ(f->service(0)->full_name(), "vn.client.v2.Varnel");
  EXPECT_EQ(f->service(0)->method_count(), 29);
  EXPECT_EQ(f->extension_count(), 0);
  for (int i = 0; i < f->message_type_count(); ++i) {
    EXPECT_EQ(f->message_type(i)->nested_type_count(), 0);
    EXPECT_EQ(f->message_type(i)->enum_type_count(), 0);
  }
}

TEST(Schema, MessageAndEnumIndices) {
  const pb::FileDescriptor* f = File();
  struct Case {
    const char* name;
    int index;
  };
  // Spot checks at boundaries between groups of messages. The index is the declaration position in
  // the file, so inserting a message before one of these shifts its index.
  for (Case c : {Case{"CatalogGameSummary", 0}, Case{"AuthState", 12}, Case{"ServiceStatusInfo", 13},
                 Case{"ShutdownRequest", 14}, Case{"GetStatusResponse", 19}, Case{"LoginRequest", 20},
                 Case{"MintCatalogGameFromDiscoveryResponse", 37}, Case{"MonitorGameRequest", 38},
                 Case{"ListMonitoredGamesResponse", 57}, Case{"ListLayoutProposalsRequest", 58},
                 Case{"ListLocationProposalsResponse", 63}, Case{"GetMonitoredGameRequest", 64},
                 Case{"GetMonitoredGameResponse", 65}, Case{"ListSaveHistoryRequest", 66},
                 Case{"MonitoredGameState", 72}, Case{"GameSaveLocationPath", 73},
                 Case{"CreateSnapshotRequest", 74}, Case{"Operation", 82}, Case{"Event", 87},
                 Case{"ErrorDetail", 90}}) {
    const pb::Descriptor* d = f->FindMessageTypeByName(c.name);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->index(), c.index) << c.name;
  }
  // The full enum list in declaration order. The loop bound of 11 must match both this array and
  // enum_type_count.
  const char* enums[] = {"RootHealth",     "MonitoringState", "OperationKind",     "OperationState",
                         "OperationStage", "ErrorCode",       "EventType",         "Platform",
                         "LoginActionStatus", "HistoryEntryStatus", "LayoutStatus"};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(f->enum_type(i)->name(), enums[i]);
  // Cross-checks the generated accessor's descriptor against the file's own enum order.
  EXPECT_EQ(v2::LayoutStatus_descriptor()->index(), 10);
}

TEST(Schema, ReservedNumbersAndNames) {
  const pb::FileDescriptor* f = File();
  // Each check requires the number and the name to be reserved and no field to carry that number.
  auto reserved = [&](const char* msg, int number, const char* name) {
    const pb::Descriptor* d = f->FindMessageTypeByName(msg);
    EXPECT_TRUE(d->IsReservedNumber(number)) << msg;
    EXPECT_TRUE(d->IsReservedName(name)) << msg;
    EXPECT_EQ(d->FindFieldByNumber(number), nullptr) << msg;
  };
  reserved("MonitoredGame", 6, "monitor_type");
  reserved("AuthState", 3, "user_name");
  reserved("GetStatusResponse", 10, "queue_stats");
  reserved("Event", 17, "queue_stats");
  const pb::EnumDescriptor* et = v2::EventType_descriptor();
  // The same rule for an enum: number 10 and EVENT_TYPE_QUEUE_STATS are reserved, and no value
  // uses 10.
  EXPECT_TRUE(et->IsReservedNumber(10));
  EXPECT_TRUE(et->IsReservedName("EVENT_TYPE_QUEUE_STATS"));
  EXPECT_EQ(et->FindValueByNumber(10), nullptr);
}

TEST(Schema, OneofsAndPresence) {
  const pb::FileDescriptor* f = File();
  // Exactly the six named groups exist; every other group is the synthetic one of an optional field.
  std::vector<std::string> named;
  int optional_messages = 0;
  for (int i = 0; i < f->message_type_count(); ++i) {
    const pb::Descriptor* d = f->message_type(i);
    // real_oneof_decl_count counts only declared groups. Synthetic groups follow the real ones in
    // oneof_decl, so indexing up to that count names only real groups.
    for (int j = 0; j < d->real_oneof_decl_count(); ++j) named.push_back(d->name() + "." + d->oneof_decl(j)->name());
    for (int j = 0; j < d->field_count(); ++j) {
      const pb::FieldDescriptor* fd = d->field(j);
      // Counts `optional` fields of message type; optional scalars are not counted.
      if (fd->has_optional_keyword() && fd->message_type() != nullptr) optional_messages++;
    }
  }
  EXPECT_EQ(named, (std::vector<std::string>{"MonitorLocationSpec.variant", "MonitorLayoutSpec.variant",
                                             "GameSaveLocationPath.path", "RestoreSnapshotRequest.target",
                                             "Operation.result", "Event.payload"}));
  EXPECT_EQ(optional_messages, 3);  // MonitorSpec.location, MonitorSpec.layout, MonitoredGameState.path

  const pb::Descriptor* r = v2::RestoreSnapshotRequest::descriptor();
  // Declaration order differs from number order here: number 6 is declared before force, which is
  // number 5. PlainJson follows declaration order, so it writes force last.
  ASSERT_EQ(r->field_count(), 6);
  EXPECT_EQ(r->field(3)->number(), 4);
  EXPECT_EQ(r->field(4)->number(), 6);
  EXPECT_EQ(r->field(5)->name(), "force");
  EXPECT_EQ(r->field(5)->number(), 5);
  // No Operation field uses number 9.
  EXPECT_EQ(v2::Operation::descriptor()->FindFieldByNumber(9), nullptr);

  v2::GameSaveLocationPath p;
  p.set_dir("/d");
  // Reading a member of the group that is not set gives its default, empty text.
  EXPECT_EQ(p.file(), "");
  EXPECT_EQ(p.dir(), "/d");
  p.Clear();
  // Clear leaves the group with no member set.
  EXPECT_EQ(p.path_case(), v2::GameSaveLocationPath::PATH_NOT_SET);
  v2::LoginResponse absent;
  // An unset message field reads as a default instance, so a chained getter on it returns the
  // empty default.
  EXPECT_EQ(absent.auth_state().user_email(), "");
}

TEST(Schema, ServiceCallsInOrder) {
  const pb::ServiceDescriptor* s = File()->service(0);
  const char* calls[] = {"Shutdown",         "RotateLogs",         "GetStatus",
                         "Login",            "Logout",             "GetAuthStatus",
                         "CreateLoginAction", "GetLoginAction",    "ConsumeLoginAction",
                         "ListCatalogGames", "GetCatalogGame",     "MintCatalogGameFromDiscovery",
                         "MonitorGame",      "PauseGame",          "ResumeGame",
                         "StopGame",         "ListMonitoredGames", "GetMonitoredGame",
                         "GetLayoutState",   "ListSaveHistory",    "ListLayoutProposals",
                         "ListLocationProposals", "RefreshSaveHistory", "CreateSnapshot",
                         "RestoreSnapshot",  "GetOperation",       "DeleteSaveHistoryItem",
                         "RefreshCatalog",   "WatchEvents"};
  // Exactly one call streams from the server, the last one, WatchEvents; no call streams from the
  // client.
  for (int i = 0; i < 29; ++i) {
    const pb::MethodDescriptor* m = s->method(i);
    EXPECT_EQ(m->name(), calls[i]);
    EXPECT_FALSE(m->client_streaming());
    EXPECT_EQ(m->server_streaming(), i == 28) << calls[i];
  }
  // Call 23, CreateSnapshot, answers with an Operation; call 28, WatchEvents, streams Events.
  EXPECT_EQ(s->method(23)->output_type()->name(), "Operation");
  EXPECT_EQ(s->method(28)->output_type()->name(), "Event");
}

TEST(Schema, UnknownFieldsSurviveTheWire) {
  // A peer that still writes MonitoredGame field 6 (varint 7) and Event field 17.
  std::string wire = std::string("\x08\x2a", 2) + std::string("\x30\x07", 2);
  v2::MonitoredGame g;
  // Parsing succeeds although field 6 is reserved; the field is stored among the unknown fields.
  ASSERT_TRUE(g.ParseFromString(wire));
  EXPECT_EQ(g.game_id(), 42);
  std::string again;
  ASSERT_TRUE(g.SerializeToString(&again));
  // Serialising again reproduces the input bytes exactly, so the unknown field is passed on
  // unchanged.
  EXPECT_EQ(again, wire);

  v2::Event e;
  ASSERT_TRUE(e.ParseFromString(std::string("\x88\x01\x05", 3)));  // field 17, varint 5
  // Field 17 is reserved in Event, so it sets no payload member, yet it survives serialisation
  // unchanged.
  EXPECT_EQ(e.payload_case(), v2::Event::PAYLOAD_NOT_SET);
  ASSERT_TRUE(e.SerializeToString(&again));
  EXPECT_EQ(again, std::string("\x88\x01\x05", 3));
}

}  // namespace
