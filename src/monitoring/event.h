// The notice the engine sends to the event bridge.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "monitoring/statemachine.h"

namespace vn::client::v2 {
class SaveHistoryEntry;
}

namespace vn::monitoring {

struct Event {
  EventKind Kind;
  int64_t GameID = 0;
  std::string SaveID;
  int64_t HistoryID = 0;
  std::shared_ptr<const client::v2::SaveHistoryEntry> Entry;  // may be absent
};

}  // namespace vn::monitoring
