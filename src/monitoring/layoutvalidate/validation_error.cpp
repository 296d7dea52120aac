/*
 * Gives ValidationError its text and RPC code, and builds faults as typed errors.
 */
#include "monitoring/layoutvalidate/validation_error.h"

#include "base/format.h"
#include "vn/client/v2/vn.pb.h"

namespace vn::layoutvalidate {

client::v2::ErrorCode ValidationError::RpcErrorCode() const { return client::v2::ERROR_CODE_INVALID_ARGUMENT; }

std::string ValidationError::Error() const { return Sprintf("%s: %s: %s", Code, Path, Message); }

vn::Error NewError(std::string_view code, std::string_view path, std::string_view message) {
  ValidationError fault{std::string(code), std::string(path), std::string(message),
                        std::string(kPhaseDefinitionLoad)};
  // The text is taken before the move, so the error's text and the fault's Error() always match.
  std::string text = fault.Error();
  return vn::Error::Typed(std::move(fault), std::move(text));
}

}  // namespace vn::layoutvalidate
