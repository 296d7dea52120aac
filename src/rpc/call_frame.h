// The frame a unary call of the service runs in: the entry line "rpc: <Method>", the body, the
// status its failure maps to, and the line "rpc: <Method> ok" once it has succeeded. A body says
// how it ended with a Reply; the frame does the rest, so every call logs and answers alike.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <grpcpp/support/status.h>

#include "base/error.h"
#include "base/log.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::rpc {

// How a call's body ended.
class Reply {
 public:
  // Success: the frame writes the "ok" line with these fields and answers OK.
  Reply() = default;
  Reply(std::initializer_list<Field> ok_fields) : outcome_(std::vector<Field>(ok_fields)) {}
  Reply(std::vector<Field> ok_fields) : outcome_(std::move(ok_fields)) {}
  // A failure of the service: answered with the status the frame maps it to; no "ok" line.
  Reply(Error err) : outcome_(std::move(err)) {}
  // A status the body decided itself (a refused request, a missing collaborator, an answer that
  // has no "ok" line): answered as it is; the frame writes nothing.
  Reply(grpc::Status status) : outcome_(std::move(status)) {}

 private:
  friend class CallFrame;
  std::variant<std::vector<Field>, Error, grpc::Status> outcome_;
};

// An error kind that a call answers with its own code, carrying the error's text, ahead of
// MapError (the catalog's "not found", say).
struct ErrorKind {
  const Error* kind;
  client::v2::ErrorCode code;
};

// One call's lines and error mapping. Cheap to build; holds no state between lines.
class CallFrame {
 public:
  // A call named `method` ("PauseGame") whose two lines are written at `level`.
  explicit CallFrame(std::string_view method, LogLevel level = LogLevel::kInfo);

  // Errors of these kinds (looked for in order, anywhere in the chain) are answered with the
  // kind's code before MapError is asked. `kinds` must outlive the frame.
  CallFrame& AnswerFirst(std::span<const ErrorKind> kinds);

  // The entry line "rpc: <method>" with `fields`.
  void Enter(std::vector<Field> fields = {}) const;
  // The status `reply` stands for, once its "ok" line is written when it is a success.
  grpc::Status Finish(Reply reply) const;
  // The status a failure `err` is answered with.
  grpc::Status StatusOf(const Error& err) const;

 private:
  std::string message_;
  LogLevel level_;
  std::span<const ErrorKind> first_kinds_;
};

}  // namespace vn::rpc
