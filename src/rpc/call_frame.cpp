/*
 * Runs each unary RPC in a frame: the constructor builds the "rpc: <method>" text once, Enter logs
 * it, and Finish turns the body's Reply into a status. Failures go through StatusOf, which tries
 * the call's own kinds before MapError.
 */
#include "rpc/call_frame.h"

#include "rpc/errors.h"

namespace vn::rpc {

CallFrame::CallFrame(std::string_view method, LogLevel level) : message_("rpc: "), level_(level) {
  message_ += method;
}

CallFrame& CallFrame::AnswerFirst(std::span<const ErrorKind> kinds) {
  first_kinds_ = kinds;
  return *this;
}

void CallFrame::Enter(std::vector<Field> fields) const { Log().Log(level_, message_, std::move(fields)); }

grpc::Status CallFrame::StatusOf(const Error& err) const {
  for (const ErrorKind& k : first_kinds_) {
    if (Is(err, *k.kind)) return ToStatusError(k.code, err.Text());
  }
  return MapError(err);
}

grpc::Status CallFrame::Finish(Reply reply) const {
  if (auto* status = std::get_if<grpc::Status>(&reply.outcome_)) return std::move(*status);
  if (const auto* err = std::get_if<Error>(&reply.outcome_)) return StatusOf(*err);
  // Only a success reaches this line, so the "ok" line is written just once.
  Log().Log(level_, message_ + " ok", std::move(std::get<std::vector<Field>>(reply.outcome_)));
  return grpc::Status::OK;
}

}  // namespace vn::rpc
