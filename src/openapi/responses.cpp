#include "openapi/responses.h"

#include "base/format.h"

namespace vn::openapi {

namespace {

template <typename R>
R Fill(Response rsp) {
  R r;
  r.Body = std::move(rsp.body);
  rsp.body.clear();
  r.HTTPResponse = std::move(rsp);
  return r;
}

bool IsJson(const ResponseRecord& r) {
  return r.HTTPResponse && r.HTTPResponse->headers.Get("Content-Type").find("json") != std::string::npos;
}

// Decodes the body into `slot` when the answer carries `status` with a JSON content type. True
// when it was this status (whatever the outcome).
template <typename T>
bool Member(const ResponseRecord& r, int status, std::optional<T>& slot, Error& err) {
  if (r.StatusCode() != status || !IsJson(r)) return false;
  auto v = DecodeJson<T>(r.Body);
  if (!v) {
    err = Error::Typed(AnswerStatus{status}, v.error().Text(), {v.error()});
  } else {
    slot = std::move(*v);
  }
  return true;
}

template <typename R, typename Fn>
Result<R> Parse(Response rsp, Fn members) {
  R r = Fill<R>(std::move(rsp));
  Error err;
  members(r, err);
  if (err) return Fail(err);
  return r;
}

template <typename R>
Result<R> Then(Result<Response> sent, Result<R> (*parse)(Response)) {
  if (!sent) return Fail(sent.error());
  return parse(std::move(*sent));
}

}  // namespace

std::string ResponseRecord::Status() const { return HTTPResponse ? HTTPResponse->status : ""; }
int ResponseRecord::StatusCode() const { return HTTPResponse ? HTTPResponse->status_code : 0; }

Result<LoginResponse> ParseLoginResponse(Response rsp) {
  return Parse<LoginResponse>(std::move(rsp), [](LoginResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e);
  });
}
Result<TokenRefreshResponse> ParseTokenRefreshResponse(Response rsp) {
  return Parse<TokenRefreshResponse>(std::move(rsp), [](TokenRefreshResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e);
  });
}
Result<CreateLoginActionResponse> ParseCreateLoginActionResponse(Response rsp) {
  return Parse<CreateLoginActionResponse>(std::move(rsp), [](CreateLoginActionResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 500, r.JSON500, e);
  });
}
Result<GetLoginActionResponse> ParseGetLoginActionResponse(Response rsp) {
  return Parse<GetLoginActionResponse>(std::move(rsp), [](GetLoginActionResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 404, r.JSON404, e);
  });
}
Result<ConsumeLoginActionResponse> ParseConsumeLoginActionResponse(Response rsp) {
  return Parse<ConsumeLoginActionResponse>(std::move(rsp), [](ConsumeLoginActionResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 404, r.JSON404, e) ||
        Member(r, 409, r.JSON409, e);
  });
}
Result<GetMeResponse> ParseGetMeResponse(Response rsp) {
  return Parse<GetMeResponse>(std::move(rsp), [](GetMeResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e);
  });
}
Result<ListGamesResponse> ParseListGamesResponse(Response rsp) {
  return Parse<ListGamesResponse>(std::move(rsp), [](ListGamesResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e);
  });
}
Result<GetGameResponse> ParseGetGameResponse(Response rsp) {
  return Parse<GetGameResponse>(std::move(rsp), [](GetGameResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e) ||
        Member(r, 404, r.JSON404, e);
  });
}
Result<MintGameFromDiscoveryResponse> ParseMintGameFromDiscoveryResponse(Response rsp) {
  return Parse<MintGameFromDiscoveryResponse>(std::move(rsp), [](MintGameFromDiscoveryResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 201, r.JSON201, e) || Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) || Member(r, 409, r.JSON409, e);
  });
}
Result<CreateLayoutProposalResponse> ParseCreateLayoutProposalResponse(Response rsp) {
  return Parse<CreateLayoutProposalResponse>(std::move(rsp), [](CreateLayoutProposalResponse& r, Error& e) {
    Member(r, 201, r.JSON201, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e) ||
        Member(r, 404, r.JSON404, e);
  });
}
Result<ListLayoutProposalsResponse> ParseListLayoutProposalsResponse(Response rsp) {
  return Parse<ListLayoutProposalsResponse>(std::move(rsp), [](ListLayoutProposalsResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e);
  });
}
Result<CreateLocationProposalResponse> ParseCreateLocationProposalResponse(Response rsp) {
  return Parse<CreateLocationProposalResponse>(std::move(rsp), [](CreateLocationProposalResponse& r, Error& e) {
    Member(r, 201, r.JSON201, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e) ||
        Member(r, 404, r.JSON404, e);
  });
}
Result<ListLocationProposalsResponse> ParseListLocationProposalsResponse(Response rsp) {
  return Parse<ListLocationProposalsResponse>(std::move(rsp), [](ListLocationProposalsResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e);
  });
}
Result<CreateLayoutProblemReportResponse> ParseCreateLayoutProblemReportResponse(Response rsp) {
  return Parse<CreateLayoutProblemReportResponse>(std::move(rsp), [](CreateLayoutProblemReportResponse& r, Error& e) {
    Member(r, 201, r.JSON201, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e);
  });
}
Result<ListSaveHistoryResponse> ParseListSaveHistoryResponse(Response rsp) {
  return Parse<ListSaveHistoryResponse>(std::move(rsp), [](ListSaveHistoryResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e);
  });
}
Result<CreateUploadResponse> ParseCreateUploadResponse(Response rsp) {
  return Parse<CreateUploadResponse>(std::move(rsp), [](CreateUploadResponse& r, Error& e) {
    Member(r, 201, r.JSON201, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e);
  });
}
Result<CompleteUploadResponse> ParseCompleteUploadResponse(Response rsp) {
  return Parse<CompleteUploadResponse>(std::move(rsp), [](CompleteUploadResponse& r, Error& e) {
    Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e) || Member(r, 404, r.JSON404, e) ||
        Member(r, 409, r.JSON409, e);
  });
}
Result<DeleteSaveHistoryItemResponse> ParseDeleteSaveHistoryItemResponse(Response rsp) {
  return Parse<DeleteSaveHistoryItemResponse>(std::move(rsp), [](DeleteSaveHistoryItemResponse& r, Error& e) {
    Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e) || Member(r, 404, r.JSON404, e);
  });
}
Result<GetSaveHistoryDownloadResponse> ParseGetSaveHistoryDownloadResponse(Response rsp) {
  return Parse<GetSaveHistoryDownloadResponse>(std::move(rsp), [](GetSaveHistoryDownloadResponse& r, Error& e) {
    Member(r, 200, r.JSON200, e) || Member(r, 400, r.JSON400, e) || Member(r, 401, r.JSON401, e) ||
        Member(r, 404, r.JSON404, e);
  });
}

Result<AdminPasswordResetResponse> ParseAdminPasswordResetResponse(Response rsp) {
  return Parse<AdminPasswordResetResponse>(std::move(rsp),
      [](AdminPasswordResetResponse& r, Error& e) {
        Member(r, 200, r.JSON200, e) ||
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e) ||
        Member(r, 404, r.JSON404, e);
      });
}
Result<CompleteLoginActionResponse> ParseCompleteLoginActionResponse(Response rsp) {
  return Parse<CompleteLoginActionResponse>(std::move(rsp),
      [](CompleteLoginActionResponse& r, Error& e) {
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 404, r.JSON404, e) ||
        Member(r, 409, r.JSON409, e);
      });
}
Result<CreateExternalServiceResponse> ParseCreateExternalServiceResponse(Response rsp) {
  return Parse<CreateExternalServiceResponse>(std::move(rsp),
      [](CreateExternalServiceResponse& r, Error& e) {
        Member(r, 201, r.JSON201, e) ||
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e) ||
        Member(r, 409, r.JSON409, e);
      });
}
Result<CreateGameResponse> ParseCreateGameResponse(Response rsp) {
  return Parse<CreateGameResponse>(std::move(rsp),
      [](CreateGameResponse& r, Error& e) {
        Member(r, 201, r.JSON201, e) ||
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e);
      });
}
Result<CreateGenreResponse> ParseCreateGenreResponse(Response rsp) {
  return Parse<CreateGenreResponse>(std::move(rsp),
      [](CreateGenreResponse& r, Error& e) {
        Member(r, 201, r.JSON201, e) ||
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e) ||
        Member(r, 409, r.JSON409, e);
      });
}
Result<CreateTagResponse> ParseCreateTagResponse(Response rsp) {
  return Parse<CreateTagResponse>(std::move(rsp),
      [](CreateTagResponse& r, Error& e) {
        Member(r, 201, r.JSON201, e) ||
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e) ||
        Member(r, 409, r.JSON409, e);
      });
}
Result<CreateUserResponse> ParseCreateUserResponse(Response rsp) {
  return Parse<CreateUserResponse>(std::move(rsp),
      [](CreateUserResponse& r, Error& e) {
        Member(r, 201, r.JSON201, e) ||
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e) ||
        Member(r, 409, r.JSON409, e);
      });
}
Result<DeleteExternalServiceResponse> ParseDeleteExternalServiceResponse(Response rsp) {
  return Parse<DeleteExternalServiceResponse>(std::move(rsp),
      [](DeleteExternalServiceResponse& r, Error& e) {
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e) ||
        Member(r, 404, r.JSON404, e);
      });
}
Result<DeleteGameResponse> ParseDeleteGameResponse(Response rsp) {
  return Parse<DeleteGameResponse>(std::move(rsp),
      [](DeleteGameResponse& r, Error& e) {
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e) ||
        Member(r, 404, r.JSON404, e);
      });
}
Result<DeleteGenreResponse> ParseDeleteGenreResponse(Response rsp) {
  return Parse<DeleteGenreResponse>(std::move(rsp),
      [](DeleteGenreResponse& r, Error& e) {
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e) ||
        Member(r, 404, r.JSON404, e);
      });
}
Result<DeleteLayoutProposalResponse> ParseDeleteLayoutProposalResponse(Response rsp) {
  return Parse<DeleteLayoutProposalResponse>(std::move(rsp),
      [](DeleteLayoutProposalResponse& r, Error& e) {
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e) ||
        Member(r, 404, r.JSON404, e);
      });
}
Result<DeleteLocationProposalResponse> ParseDeleteLocationProposalResponse(Response rsp) {
  return Parse<DeleteLocationProposalResponse>(std::move(rsp),
      [](DeleteLocationProposalResponse& r, Error& e) {
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e) ||
        Member(r, 404, r.JSON404, e);
      });
}
Result<DeleteTagResponse> ParseDeleteTagResponse(Response rsp) {
  return Parse<DeleteTagResponse>(std::move(rsp),
      [](DeleteTagResponse& r, Error& e) {
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e) ||
        Member(r, 404, r.JSON404, e);
      });
}
Result<DeleteUserResponse> ParseDeleteUserResponse(Response rsp) {
  return Parse<DeleteUserResponse>(std::move(rsp),
      [](DeleteUserResponse& r, Error& e) {
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e) ||
        Member(r, 404, r.JSON404, e);
      });
}
Result<GetUserResponse> ParseGetUserResponse(Response rsp) {
  return Parse<GetUserResponse>(std::move(rsp),
      [](GetUserResponse& r, Error& e) {
        Member(r, 200, r.JSON200, e) ||
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e) ||
        Member(r, 404, r.JSON404, e);
      });
}
Result<HealthLiveResponse> ParseHealthLiveResponse(Response rsp) {
  return Parse<HealthLiveResponse>(std::move(rsp),
      [](HealthLiveResponse& r, Error& e) {
        Member(r, 200, r.JSON200, e);
      });
}
Result<HealthReadyResponse> ParseHealthReadyResponse(Response rsp) {
  return Parse<HealthReadyResponse>(std::move(rsp),
      [](HealthReadyResponse& r, Error& e) {
        Member(r, 200, r.JSON200, e) ||
        Member(r, 503, r.JSON503, e);
      });
}
Result<ListExternalServicesResponse> ParseListExternalServicesResponse(Response rsp) {
  return Parse<ListExternalServicesResponse>(std::move(rsp),
      [](ListExternalServicesResponse& r, Error& e) {
        Member(r, 200, r.JSON200, e) ||
        Member(r, 401, r.JSON401, e);
      });
}
Result<ListGenresResponse> ParseListGenresResponse(Response rsp) {
  return Parse<ListGenresResponse>(std::move(rsp),
      [](ListGenresResponse& r, Error& e) {
        Member(r, 200, r.JSON200, e) ||
        Member(r, 401, r.JSON401, e);
      });
}
Result<ListTagsResponse> ParseListTagsResponse(Response rsp) {
  return Parse<ListTagsResponse>(std::move(rsp),
      [](ListTagsResponse& r, Error& e) {
        Member(r, 200, r.JSON200, e) ||
        Member(r, 401, r.JSON401, e);
      });
}
Result<ListUsersResponse> ParseListUsersResponse(Response rsp) {
  return Parse<ListUsersResponse>(std::move(rsp),
      [](ListUsersResponse& r, Error& e) {
        Member(r, 200, r.JSON200, e) ||
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e);
      });
}
Result<PasswordChangeResponse> ParsePasswordChangeResponse(Response rsp) {
  return Parse<PasswordChangeResponse>(std::move(rsp),
      [](PasswordChangeResponse& r, Error& e) {
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e);
      });
}
Result<PasswordSetupCompleteResponse> ParsePasswordSetupCompleteResponse(Response rsp) {
  return Parse<PasswordSetupCompleteResponse>(std::move(rsp),
      [](PasswordSetupCompleteResponse& r, Error& e) {
        Member(r, 200, r.JSON200, e) ||
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e);
      });
}
Result<PasswordSetupRequestResponse> ParsePasswordSetupRequestResponse(Response rsp) {
  return Parse<PasswordSetupRequestResponse>(std::move(rsp),
      [](PasswordSetupRequestResponse& r, Error& e) {
        Member(r, 400, r.JSON400, e);
      });
}
Result<UpdateExternalServiceResponse> ParseUpdateExternalServiceResponse(Response rsp) {
  return Parse<UpdateExternalServiceResponse>(std::move(rsp),
      [](UpdateExternalServiceResponse& r, Error& e) {
        Member(r, 200, r.JSON200, e) ||
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e) ||
        Member(r, 404, r.JSON404, e) ||
        Member(r, 409, r.JSON409, e);
      });
}
Result<UpdateGameResponse> ParseUpdateGameResponse(Response rsp) {
  return Parse<UpdateGameResponse>(std::move(rsp),
      [](UpdateGameResponse& r, Error& e) {
        Member(r, 200, r.JSON200, e) ||
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e) ||
        Member(r, 404, r.JSON404, e);
      });
}
Result<UpdateGenreResponse> ParseUpdateGenreResponse(Response rsp) {
  return Parse<UpdateGenreResponse>(std::move(rsp),
      [](UpdateGenreResponse& r, Error& e) {
        Member(r, 200, r.JSON200, e) ||
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e) ||
        Member(r, 404, r.JSON404, e) ||
        Member(r, 409, r.JSON409, e);
      });
}
Result<UpdateMeResponse> ParseUpdateMeResponse(Response rsp) {
  return Parse<UpdateMeResponse>(std::move(rsp),
      [](UpdateMeResponse& r, Error& e) {
        Member(r, 200, r.JSON200, e) ||
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e);
      });
}
Result<UpdateTagResponse> ParseUpdateTagResponse(Response rsp) {
  return Parse<UpdateTagResponse>(std::move(rsp),
      [](UpdateTagResponse& r, Error& e) {
        Member(r, 200, r.JSON200, e) ||
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e) ||
        Member(r, 404, r.JSON404, e) ||
        Member(r, 409, r.JSON409, e);
      });
}
Result<UpdateUserResponse> ParseUpdateUserResponse(Response rsp) {
  return Parse<UpdateUserResponse>(std::move(rsp),
      [](UpdateUserResponse& r, Error& e) {
        Member(r, 200, r.JSON200, e) ||
        Member(r, 400, r.JSON400, e) ||
        Member(r, 401, r.JSON401, e) ||
        Member(r, 403, r.JSON403, e) ||
        Member(r, 404, r.JSON404, e) ||
        Member(r, 409, r.JSON409, e);
      });
}

#define VN_OPENAPI_DEFINE_WITH_RESPONSE(Op, Method, Prefix, PK, P, Suffix, BK, BT)                              \
  Result<Op##Response> ClientWithResponses::Op##WithResponse(                                                      \
      const Context& ctx VN_OPENAPI_PARAM_##PK(P) VN_OPENAPI_IF_##BK(, const BT& body), const Editors& e) {        \
    return Then(client_->Op(ctx VN_OPENAPI_ARG_##PK(P) VN_OPENAPI_IF_##BK(, body), e), &Parse##Op##Response);       \
  }                                                                                                                \
  VN_OPENAPI_IF_##BK(Result<Op##Response> ClientWithResponses::Op##WithBodyWithResponse(                           \
      const Context& ctx VN_OPENAPI_PARAM_##PK(P), std::string_view content_type, Body body, const Editors& e) {   \
    return Then(client_->Op##WithBody(ctx VN_OPENAPI_ARG_##PK(P), content_type, std::move(body), e),               \
                &Parse##Op##Response);                                                                             \
  })
VN_OPENAPI_OPERATIONS(VN_OPENAPI_DEFINE_WITH_RESPONSE)
#undef VN_OPENAPI_DEFINE_WITH_RESPONSE

Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(std::string server,
                                                                    const std::vector<ClientOption>& options) {
  auto c = NewClient(std::move(server), options);
  if (!c) return Fail(c.error());
  return std::make_shared<ClientWithResponses>(*c);
}

}  // namespace vn::openapi
