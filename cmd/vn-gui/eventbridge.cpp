/*
 * Bridges the service's WatchEvents stream to the page. Run loops forever: it opens the stream
 * with back-off until the channel is ready, emits "vn:connected", marshals each Event with
 * marshalEvent and emits it as "vn:event", then emits "vn:disconnected" when the stream ends and
 * reconnects. Stop and the destructor cancel ctx_, a child of the window context, which ends Clock
 * sleeps and the open call. The same kBackoff schedule paces both failed connection attempts and a
 * run of streams that end too quickly.
 */
#include "eventbridge.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <array>
#include <chrono>

#include "base/clock.h"
#include "base/json.h"
#include "protocol/json.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::gui {

namespace v2 = client::v2;

namespace {

// Indexed by attempt number, clamped to the last entry, so waits stop growing at 10 s.
constexpr std::array<std::chrono::milliseconds, 5> kBackoff = {
    std::chrono::milliseconds(500), std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
    std::chrono::milliseconds(5000), std::chrono::milliseconds(10000)};

// A stream that ends sooner than this after it opened was not really up: a service that accepts the
// stream and ends it at once would otherwise be asked again and again without a pause, and the page
// reloads its games and status on each "vn:connected".
constexpr std::chrono::seconds kShortStream(1);

std::string EventTypeName(v2::EventType t) {
  switch (t) {
    case v2::EVENT_TYPE_AUTH_CHANGED: return "AUTH_CHANGED";
    case v2::EVENT_TYPE_SERVICE_STATUS_CHANGED: return "SERVICE_STATUS_CHANGED";
    case v2::EVENT_TYPE_MONITORED_GAME_UPDATED: return "MONITORED_GAME_UPDATED";
    case v2::EVENT_TYPE_MONITORED_GAME_REMOVED: return "MONITORED_GAME_REMOVED";
    case v2::EVENT_TYPE_SAVE_UPDATED: return "SAVE_UPDATED";
    case v2::EVENT_TYPE_SAVE_REMOVED: return "SAVE_REMOVED";
    case v2::EVENT_TYPE_HISTORY_ENTRY_UPDATED: return "HISTORY_ENTRY_UPDATED";
    case v2::EVENT_TYPE_HISTORY_ENTRY_REMOVED: return "HISTORY_ENTRY_REMOVED";
    case v2::EVENT_TYPE_OPERATION_UPDATED: return "OPERATION_UPDATED";
    default: return "UNKNOWN";
  }
}

}  // namespace

// Ids are written as strings so a 64-bit value keeps every digit in JavaScript, whose numbers are
// doubles. Zero or empty ids are left out.
std::string marshalEvent(const v2::Event& ev) {
  std::string type = EventTypeName(ev.event_type());
  JsonWriter w;
  w.BeginObject().Member("eventType", type);
  if (ev.game_id() != 0) w.Member("gameId", std::to_string(ev.game_id()));
  if (!ev.save_id().empty()) w.Member("saveId", ev.save_id());
  // If marshalling fails, the payload key is left out and the event is still sent with its type
  // and ids.
  auto record = [&](const char* key, const google::protobuf::Message& msg) {
    auto text = protocol::CanonicalJson(msg);
    if (!text) {
      Log().Debug("payload marshal failed", {Err(text.error()), F("event_type", type)});
      return;
    }
    w.Key(key).Raw(*text);
  };
  switch (ev.payload_case()) {
    // Auth and status payloads are built by hand with page-chosen keys; the record payloads below
    // use the canonical protocol JSON.
    case v2::Event::kAuthState:
      w.Key("authState").BeginObject();
      w.Member("loggedIn", ev.auth_state().logged_in()).Member("email", ev.auth_state().user_email());
      w.EndObject();
      break;
    case v2::Event::kServiceStatus:
      w.Key("serviceStatus").BeginObject().Member("isOnline", ev.service_status().is_online()).EndObject();
      break;
    case v2::Event::kRemoved: {
      const auto& r = ev.removed();
      w.Key("removed").BeginObject();
      if (r.game_id() != 0) w.Member("gameId", std::to_string(r.game_id()));
      if (!r.save_id().empty()) w.Member("saveId", r.save_id());
      if (r.history_id() != 0) w.Member("historyId", std::to_string(r.history_id()));
      w.EndObject();
      break;
    }
    case v2::Event::kMonitoredGame: record("monitoredGame", ev.monitored_game()); break;
    case v2::Event::kSave: record("save", ev.save()); break;
    case v2::Event::kHistoryEntry: record("historyEntry", ev.history_entry()); break;
    case v2::Event::kOperation: record("operation", ev.operation()); break;
    default: break;
  }
  w.EndObject();
  return w.Take();
}

bool backoffSleep(const Context& ctx, int attempt, Clock& clock) {
  // Example: attempt 7 clamps to index 4, a 10 s wait, and a negative attempt waits 0.5 s.
  size_t i = attempt < 0 ? 0 : std::min<size_t>(static_cast<size_t>(attempt), kBackoff.size() - 1);
  // Sleep reports a non-empty result when ctx ends first, so its result is inverted into "keep
  // going".
  return !clock.Sleep(ctx, kBackoff[i]);
}

EventBridge::EventBridge(const Context& window_ctx, std::shared_ptr<grpc::Channel> conn,
                         std::shared_ptr<cli::VarnelClient> client, EmitFn emit, Clock& clock)
    : conn_(std::move(conn)),
      client_(std::move(client)),
      emit_(std::move(emit)),
      clock_(clock),
      log_(Logger::Component("event_bridge")) {
  // A child context, so cancelling the bridge leaves the window context running.
  std::tie(ctx_, cancel_) = WithCancel(window_ctx);
}

EventBridge::~EventBridge() { cancel_(); }

void EventBridge::Stop() { cancel_(); }

void EventBridge::Run() {
  // This counter survives reconnects, unlike the per-connection attempt counter below.
  int short_streams = 0;  // streams in a row that ended sooner than kShortStream
  for (;;) {
    // Connect. The stream counts as open once the service answered it on a ready connection;
    // a call that fails before that is a failed attempt, not a lost stream.
    std::unique_ptr<cli::CallContext> call;
    std::unique_ptr<grpc::ClientReaderInterface<v2::Event>> reader;
    // attempt restarts at 0 for each connect phase, so the first retry after a lost stream waits
    // only 0.5 s.
    for (int attempt = 0;; attempt++) {
      if (ctx_.IsDone()) return;
      call = std::make_unique<cli::CallContext>(ctx_);
      reader = cli::OpenEventStream(*client_, call->get());
      // GetState(false) only reads the state without starting a connection. A ready channel after
      // opening means the service accepted the call.
      if (conn_->GetState(false) == GRPC_CHANNEL_READY) break;
      call->get()->TryCancel();  // a call that already failed keeps its status
      // Finish collects the failed call's status for the log below.
      grpc::Status st = reader->Finish();
      // The cancel that ended Finish may have come from Stop, so the context is checked before
      // logging or waiting.
      if (ctx_.IsDone()) return;
      log_.Warn("stream connect failed", {Err(Error::New(st.error_message())), F("attempt", attempt)});
      reader.reset();
      call.reset();
      if (!backoffSleep(ctx_, attempt, clock_)) return;
    }
    const SteadyTime opened = clock_.SteadyNow();
    log_.Info("stream connected");
    emit_("vn:connected", std::nullopt);
    v2::Event ev;
    // Read blocks until an event arrives or the stream ends for any reason, including
    // cancellation.
    while (reader->Read(&ev)) {
      std::string ui = marshalEvent(ev);
      log_.Debug("event forwarded", {F("event_type", EventTypeName(ev.event_type()))});
      emit_("vn:event", std::move(ui));
    }
    grpc::Status st = reader->Finish();
    if (ctx_.IsDone()) return;
    // An OK status means the service ended the stream itself; it is logged as "EOF".
    log_.Warn("stream recv failed", {Err(Error::New(st.ok() ? "EOF" : st.error_message()))});
    emit_("vn:disconnected", std::nullopt);
    // Example: three streams in a row that last 300 ms each wait 0.5 s, 1 s and then 2 s before
    // reconnecting. A stream that lasts a second or more resets the count and reconnects without a
    // pause.
    if (clock_.SteadyNow() - opened >= kShortStream) {
      short_streams = 0;
    } else if (!backoffSleep(ctx_, short_streams++, clock_)) {
      return;
    }
  }
}

}  // namespace vn::gui
