// The per-save state machine: for each input a save receives, its next state and the ordered side
// effects its driver carries out. A pure transition function over an atomic state: no I/O, no
// timer, no knowledge of files.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vn::monitoring {

enum class SaveState : int32_t {
  StateIdle = 0,         // watching, nothing pending
  StateDebouncing = 1,   // a change was seen and the debounce timer runs
  StateRootMissing = 2,  // the root is gone or unreadable
  StatePaused = 3,       // paused by the user
  StateRestoring = 4,    // a restore of this save is under way
};

std::string_view SaveStateName(SaveState s);

enum class InputKind {
  ContentChanged,
  RootGone,
  RootRestored,
  DebounceExpired,
  PauseRequested,
  ResumeRequested,
  RestoreStarted,
  RestoreFinished,
};

std::string_view InputKindName(InputKind k);

struct Input {
  InputKind Kind = InputKind::ContentChanged;
  friend bool operator==(const Input&, const Input&) = default;
};

// The kinds of the engine's events, as the event bridge reads them.
using EventKind = std::string;
inline constexpr std::string_view EventCapturePending = "CAPTURE_PENDING";
inline constexpr std::string_view EventPendingCleared = "PENDING_CLEARED";
inline constexpr std::string_view EventSaveUpdated = "SAVE_UPDATED";
inline constexpr std::string_view EventSaveRemoved = "SAVE_REMOVED";
inline constexpr std::string_view EventMonitoredGameUpdated = "MONITORED_GAME_UPDATED";
inline constexpr std::string_view EventMonitoredGameRemoved = "MONITORED_GAME_REMOVED";
inline constexpr std::string_view EventHistoryEntryUpdated = "HISTORY_ENTRY_UPDATED";
inline constexpr std::string_view EventHistoryEntryRemoved = "HISTORY_ENTRY_REMOVED";

enum class SideEffectKind {
  EffectArmDebounce,      // start the debounce timer, or restart it when it runs
  EffectStopDebounce,     // stop the debounce timer if it runs
  EffectRequestSnapshot,  // build the save's snapshot request and offer it to the snapshot queue
  EffectPersist,          // write the state snapshot once, after the whole list
  EffectEmit,             // send an event of EventKind for this save
};

struct SideEffect {
  SideEffectKind Kind = SideEffectKind::EffectEmit;
  monitoring::EventKind EventKind;  // EffectEmit only
  friend bool operator==(const SideEffect&, const SideEffect&) = default;
};

class SaveStateMachine {
 public:
  // Idle, with the baseline check pending.
  SaveStateMachine() = default;

  SaveState State() const { return state_.load(); }
  bool NeedsBaselineCheck() const { return needsBaselineCheck_; }
  void ClearBaselineCheck() { needsBaselineCheck_ = false; }

  // Applies one input. When (state, input) is a transition, the new state is stored before the
  // effects are returned; any other pair changes nothing and yields no effect. Only the save's own
  // driver calls this; State() may be read from anywhere.
  std::vector<SideEffect> HandleInput(Input in);

 private:
  std::atomic<SaveState> state_{SaveState::StateIdle};
  bool needsBaselineCheck_ = true;  // touched only by the save's driver
};

struct Transition {
  SaveState Next;
  std::vector<SideEffect> Effects;
  bool Changed = false;  // false: the pair is not a transition, or keeps its state
};

// The transition table itself, as a pure function.
Transition Transit(SaveState current, InputKind input);

}  // namespace vn::monitoring
