// The 28 unary calls of the Varnel service in declaration order, as an X-macro:
// X(call name, request message, response message). WatchEvents, the one stream, is not listed.
#pragma once

// Each X gets the call name, then its request and then its response message type. A user defines X
// to produce one item per call, for example a declaration or a dispatch case, and the items come
// out in the order of this list. CreateSnapshot, RestoreSnapshot and GetOperation all answer with
// Operation, so an expansion must not assume that response types are unique to one call.
// MintCatalogGameFromDiscovery runs over two lines, which the backslashes allow. To add a call,
// add one line here; every line except the last ends in a backslash, and the count in the comment
// above must be updated.
#define VN_VARNEL_UNARY_CALLS(X)                                                          \
  X(Shutdown, ShutdownRequest, ShutdownResponse)                                          \
  X(RotateLogs, RotateLogsRequest, RotateLogsResponse)                                    \
  X(GetStatus, GetStatusRequest, GetStatusResponse)                                       \
  X(Login, LoginRequest, LoginResponse)                                                   \
  X(Logout, LogoutRequest, LogoutResponse)                                                \
  X(GetAuthStatus, GetAuthStatusRequest, GetAuthStatusResponse)                           \
  X(CreateLoginAction, CreateLoginActionRequest, CreateLoginActionResponse)               \
  X(GetLoginAction, GetLoginActionRequest, GetLoginActionResponse)                        \
  X(ConsumeLoginAction, ConsumeLoginActionRequest, ConsumeLoginActionResponse)            \
  X(ListCatalogGames, ListCatalogGamesRequest, ListCatalogGamesResponse)                  \
  X(GetCatalogGame, GetCatalogGameRequest, GetCatalogGameResponse)                        \
  X(MintCatalogGameFromDiscovery, MintCatalogGameFromDiscoveryRequest,                    \
    MintCatalogGameFromDiscoveryResponse)                                                 \
  X(MonitorGame, MonitorGameRequest, MonitorGameResponse)                                 \
  X(PauseGame, PauseGameRequest, PauseGameResponse)                                       \
  X(ResumeGame, ResumeGameRequest, ResumeGameResponse)                                    \
  X(StopGame, StopGameRequest, StopGameResponse)                                          \
  X(ListMonitoredGames, ListMonitoredGamesRequest, ListMonitoredGamesResponse)            \
  X(GetMonitoredGame, GetMonitoredGameRequest, GetMonitoredGameResponse)                  \
  X(GetLayoutState, GetLayoutStateRequest, GetLayoutStateResponse)                        \
  X(ListSaveHistory, ListSaveHistoryRequest, ListSaveHistoryResponse)                     \
  X(ListLayoutProposals, ListLayoutProposalsRequest, ListLayoutProposalsResponse)         \
  X(ListLocationProposals, ListLocationProposalsRequest, ListLocationProposalsResponse)   \
  X(RefreshSaveHistory, RefreshSaveHistoryRequest, RefreshSaveHistoryResponse)            \
  X(CreateSnapshot, CreateSnapshotRequest, Operation)                                     \
  X(RestoreSnapshot, RestoreSnapshotRequest, Operation)                                   \
  X(GetOperation, GetOperationRequest, Operation)                                         \
  X(DeleteSaveHistoryItem, DeleteSaveHistoryItemRequest, DeleteSaveHistoryItemResponse)   \
  X(RefreshCatalog, RefreshCatalogRequest, RefreshCatalogResponse)
