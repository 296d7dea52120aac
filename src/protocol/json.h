// The three JSON renderings of protocol records that reach users.
#pragma once

#include <string>

#include "base/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace vn::protocol {

// The standard protobuf JSON mapping with default settings: lowerCamelCase keys, int64 as
// strings, enumerations by name, timestamps as RFC 3339. Fails for a timestamp outside years
// 1 to 9999.
Result<std::string> CanonicalJson(const google::protobuf::Message& msg);

// The same mapping with the proto field names (snake_case) as keys.
Result<std::string> CanonicalJsonProtoNames(const google::protobuf::Message& msg);

// The plain record form that the desktop application's page reads: snake_case keys in
// declaration order, zero values left out (present optional scalars kept), integers of every
// width and enumerations as JSON numbers, bytes as Base64, timestamps as {"seconds","nanos"} with
// zeros left out, and each oneof group under its UpperCamelCase name, null when unset, holding
// one UpperCamelCase member key.
std::string PlainJson(const google::protobuf::Message& msg);

}  // namespace vn::protocol
