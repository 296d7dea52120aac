#include "protocol/json.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "base/format.h"

namespace vn::protocol {

namespace {

Result<std::string> Canonical(const google::protobuf::Message& msg, bool proto_names) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = proto_names;
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(msg, &out, opts);
  if (!status.ok()) {
    return Fail(Errorf("protocol: render %s as JSON: %s", msg.GetDescriptor()->full_name(),
                       std::string(status.message())));
  }
  return out;
}

}  // namespace

Result<std::string> CanonicalJson(const google::protobuf::Message& msg) { return Canonical(msg, false); }

Result<std::string> CanonicalJsonProtoNames(const google::protobuf::Message& msg) { return Canonical(msg, true); }

}  // namespace vn::protocol
