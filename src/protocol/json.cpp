/*
 * Renders protobuf messages as JSON in two ways. Canonical hands the message to protobuf's
 * MessageToJsonString and chooses only how keys are named. PlainJson walks the message through
 * reflection and writes it with a JsonWriter. WritePlain visits fields in declaration order and
 * passes each value to WritePlainValue, which calls WritePlain again for nested messages. IsZero
 * decides which fields without presence are skipped. Oneof groups and their members are named with
 * GoCamelCase and written as a one-key object, or as null when no member is set.
 */
#include "protocol/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/stubs/strutil.h>
#include <google/protobuf/util/json_util.h>

#include "base/format.h"
#include "base/json.h"

namespace vn::protocol {

namespace {

// A status that is not ok becomes a Fail naming the message's full type name and the library's own
// message, and the partly built text in out is dropped.
Result<std::string> Canonical(const google::protobuf::Message& msg, bool proto_names) {
  google::protobuf::util::JsonPrintOptions opts;
  // With false, keys are lowerCamelCase ("opId"); with true they keep the proto spelling
  // ("op_id"), which is what the tests expect of the two public forms.
  opts.preserve_proto_field_names = proto_names;
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(msg, &out, opts);
  if (!status.ok()) {
    return Fail(Errorf("protocol: render %s as JSON: %s", msg.GetDescriptor()->full_name(),
                       std::string(status.message())));
  }
  return out;
}

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// ASCII only: any byte outside 'a' to 'z', including non-ASCII bytes, counts as not lowercase.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// The Go identifier that protoc-gen-go makes of a proto name ("snapshot_result" -> "SnapshotResult");
// the page knows oneof groups and members by these.
std::string GoCamelCase(std::string_view s) {
  std::string b;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A dot before a lowercase letter is dropped, so that letter starts a new capitalised word;
    // any other dot becomes '_'.
    if (c == '.' && i + 1 < s.size() && IsLower(s[i + 1])) {
      continue;
    } else if (c == '.') {
      b += '_';
    } else if (c == '_' && (i == 0 || s[i - 1] == '.')) {
      b += 'X';
    } else if (c == '_' && i + 1 < s.size() && IsLower(s[i + 1])) {
      continue;
    } else if (c >= '0' && c <= '9') {
      b += c;
    } else {
      // Any other character starts a word: it is uppercased if lowercase, and the run of lowercase
      // letters after it is copied unchanged while i moves past them. For "snapshot_result": 's'
      // becomes 'S', "napshot" is copied, '_' is dropped, 'r' becomes 'R' and "esult" is copied,
      // giving "SnapshotResult".
      if (IsLower(c)) c = static_cast<char>(c - 'a' + 'A');
      b += c;
      for (; i + 1 < s.size() && IsLower(s[i + 1]); ++i) b += s[i + 1];
    }
  }
  return b;
}

// Declared ahead because WritePlainValue recurses into it for message-typed values.
void WritePlain(JsonWriter& w, const pb::Message& msg);

// One value of a singular field, or element `index` of a repeated one (index < 0: singular).
void WritePlainValue(JsonWriter& w, const pb::Message& msg, const FD* f, int index) {
  const pb::Reflection* r = msg.GetReflection();
  // Callers pass -1 for a singular field and 0 to FieldSize-1 for the elements of a repeated
  // field.
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    // Every integer width is written as a bare JSON number, int64 included, so 9007199254740993
    // stays exact here while the canonical forms quote it.
    case FD::CPPTYPE_INT32: w.Int(rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f)); break;
    case FD::CPPTYPE_INT64: w.Int(rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f)); break;
    case FD::CPPTYPE_UINT32: w.Uint(rep ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f)); break;
    case FD::CPPTYPE_UINT64: w.Uint(rep ? r->GetRepeatedUInt64(msg, f, index) : r->GetUInt64(msg, f)); break;
    case FD::CPPTYPE_DOUBLE: w.Double(rep ? r->GetRepeatedDouble(msg, f, index) : r->GetDouble(msg, f)); break;
    // Floats are widened to double and written the same way as doubles.
    case FD::CPPTYPE_FLOAT: w.Double(rep ? r->GetRepeatedFloat(msg, f, index) : r->GetFloat(msg, f)); break;
    case FD::CPPTYPE_BOOL: w.Bool(rep ? r->GetRepeatedBool(msg, f, index) : r->GetBool(msg, f)); break;
    // Enums are written as their numeric value, so an undeclared value such as 17 passes through
    // unchanged.
    case FD::CPPTYPE_ENUM: w.Int(rep ? r->GetRepeatedEnumValue(msg, f, index) : r->GetEnumValue(msg, f)); break;
    case FD::CPPTYPE_STRING: {
      // scratch is a buffer the reflection call may fill when it cannot return a reference to
      // stored data; v may refer to it, so scratch must outlive v.
      std::string scratch;
      const std::string& v =
          rep ? r->GetRepeatedStringReference(msg, f, index, &scratch) : r->GetStringReference(msg, f, &scratch);
      // Proto string and bytes fields share CPPTYPE_STRING; only TYPE_BYTES is Base64-encoded, and
      // strings are written as they are.
      if (f->type() == FD::TYPE_BYTES) {
        std::string b64;
        pb::Base64Escape(v, &b64);
        w.String(b64);
      } else {
        w.String(v);
      }
      break;
    }
    case FD::CPPTYPE_MESSAGE:
      // Nested messages recurse, so a Timestamp comes out as its seconds and nanos with zeros left
      // out, and an all-zero one as {}.
      WritePlain(w, rep ? r->GetRepeatedMessage(msg, f, index) : r->GetMessage(msg, f));
      break;
  }
}

// Zero values of fields without presence are left out, as Go's omitempty does.
bool IsZero(const pb::Message& msg, const FD* f) {
  const pb::Reflection* r = msg.GetReflection();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: return r->GetInt32(msg, f) == 0;
    case FD::CPPTYPE_INT64: return r->GetInt64(msg, f) == 0;
    case FD::CPPTYPE_UINT32: return r->GetUInt32(msg, f) == 0;
    case FD::CPPTYPE_UINT64: return r->GetUInt64(msg, f) == 0;
    case FD::CPPTYPE_DOUBLE: return r->GetDouble(msg, f) == 0;
    case FD::CPPTYPE_FLOAT: return r->GetFloat(msg, f) == 0;
    case FD::CPPTYPE_BOOL: return !r->GetBool(msg, f);
    case FD::CPPTYPE_ENUM: return r->GetEnumValue(msg, f) == 0;
    case FD::CPPTYPE_STRING: {
      std::string scratch;
      return r->GetStringReference(msg, f, &scratch).empty();
    }
    // A message field counts as zero when it is not set, not when its own fields are all empty.
    case FD::CPPTYPE_MESSAGE: return !r->HasField(msg, f);
  }
  return true;
}

void WritePlain(JsonWriter& w, const pb::Message& msg) {
  const pb::Descriptor* d = msg.GetDescriptor();
  const pb::Reflection* r = msg.GetReflection();
  w.BeginObject();
  // Iterates by field index, which is declaration order, not field-number order; this is why force
  // is written after the Target group in RestoreSnapshotRequest.
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    // A real oneof is one key at the place of its first member; the synthetic group of an
    // `optional` field is not a group here.
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
      // Only the group's first declared member emits the key. The other members are skipped, so
      // the group is written once, at that member's position.
      if (o->field(0) != f) continue;
      w.Key(GoCamelCase(o->name()));
      const FD* set = r->GetOneofFieldDescriptor(msg, o);
      // With no member set, the key is still written with null, as in "Target":null.
      if (set == nullptr) {
        w.Null();
        continue;
      }
      w.BeginObject();
      // The set member is written even when its value is zero, for example {"DestinationPath":""},
      // because whether it is set comes from the oneof case and not from IsZero.
      w.Key(GoCamelCase(set->name()));
      WritePlainValue(w, msg, set, -1);
      w.EndObject();
      continue;
    }
    if (f->is_repeated()) {
      int n = r->FieldSize(msg, f);
      // An empty repeated field is left out entirely, never written as [].
      if (n == 0) continue;
      w.Key(f->name());
      w.BeginArray();
      for (int j = 0; j < n; ++j) WritePlainValue(w, msg, f, j);
      w.EndArray();
      continue;
    }
    // Fields with presence, such as message fields and `optional` scalars, are kept whenever set,
    // even at zero, so "width":0 survives. Other fields are kept only when IsZero says they are
    // nonzero.
    if (f->has_presence() ? !r->HasField(msg, f) : IsZero(msg, f)) continue;
    w.Key(f->name());
    WritePlainValue(w, msg, f, -1);
  }
  w.EndObject();
}

}  // namespace

// Returns a plain string with no error path, unlike the canonical forms: nothing in the reflection
// walk reports a failure.
std::string PlainJson(const google::protobuf::Message& msg) {
  JsonWriter w;
  WritePlain(w, msg);
  return w.Take();
}

// Both canonical forms share Canonical and differ only in the key-naming flag. Each fails where
// MessageToJsonString does, for example for a timestamp before year 1.
Result<std::string> CanonicalJson(const google::protobuf::Message& msg) { return Canonical(msg, false); }

Result<std::string> CanonicalJsonProtoNames(const google::protobuf::Message& msg) { return Canonical(msg, true); }

}  // namespace vn::protocol
