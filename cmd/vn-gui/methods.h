// The common frame of the page-callable methods: records, the start-up wait, calls without a
// deadline and the error shaping.
#pragma once

#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "apperror.h"
#include "app.h"
#include "args.h"
#include "base/log.h"
#include "cli/client.h"
#include "vn/client/v2/vn.grpc.pb.h"

namespace vn::gui {

// One method call's records: "gui: enter" on construction, then "gui: ok" or "gui: failed".
class Frame {
 public:
  Frame(std::string method, std::vector<Field> entry, LogLevel level = LogLevel::kInfo);
  // "gui: failed" (error level) with the error, "method" and `fields`; returns wrapErr(err).
  Error Failed(const Error& err, std::vector<Field> fields) const;
  // "gui: ok" with "method" and `fields`.
  void Ok(std::vector<Field> fields) const;
  const std::string& method() const { return method_; }

 private:
  std::string method_;
  LogLevel level_;
};

// One call on the window context: no deadline, no retries.
template <typename Resp, typename Fn>
Result<Resp> Rpc(const Context& ctx, Fn fn) {
  cli::CallContext call(ctx);
  Resp resp;
  grpc::Status st = fn(call.get(), &resp);
  if (!st.ok()) return Fail(CallError(st));
  return resp;
}

std::string PlainResult(const google::protobuf::Message& msg);

// The expansion overrides sent with a location: GAME_DIR, USER_ID:STEAM, USER_ID:STEAM:LONG.
std::vector<client::v2::ExpansionOverride> deriveExpansionOverrides(const std::string& path_template,
                                                                     const std::string& game_dir,
                                                                     const std::string& steam_user_id);

// Each file of methods adds its own.
void AddServiceMethods(MethodTable& t);
void AddOsMethods(MethodTable& t);
void AddDiscoveryMethods(MethodTable& t);
void AddLayoutMethods(MethodTable& t);
void AddLocationMethods(MethodTable& t);

}  // namespace vn::gui
