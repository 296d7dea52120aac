/*
 * Implements the per-save transition table and its application. Transit maps each (state, input)
 * pair to a Transition holding the next state, the ordered effects and whether the state moved.
 * HandleInput applies that result to the machine's atomic state. Small helpers build each effect,
 * so each table row reads as a list of effects. Any pair not listed falls through to a result that
 * keeps the state and carries no effect.
 */
#include "monitoring/statemachine.h"

namespace vn::monitoring {
namespace {

SideEffect Arm() { return {SideEffectKind::EffectArmDebounce, {}}; }
SideEffect StopTimer() { return {SideEffectKind::EffectStopDebounce, {}}; }
SideEffect Request() { return {SideEffectKind::EffectRequestSnapshot, {}}; }
SideEffect Persist() { return {SideEffectKind::EffectPersist, {}}; }
SideEffect EmitSU() { return {SideEffectKind::EffectEmit, std::string(EventSaveUpdated)}; }
SideEffect EmitMGU() { return {SideEffectKind::EffectEmit, std::string(EventMonitoredGameUpdated)}; }

// To always marks the result Changed, which is HandleInput's cue to store Next; a row that must
// not store writes its Transition literally instead.
Transition To(SaveState next, std::vector<SideEffect> effects) { return {next, std::move(effects), true}; }

}  // namespace

// Returns the enumerator's own spelling; a value outside the five enumerators, such as
// SaveState(7) cast from an int, falls through to Unknown.
std::string_view SaveStateName(SaveState s) {
  switch (s) {
    case SaveState::StateIdle: return "StateIdle";
    case SaveState::StateDebouncing: return "StateDebouncing";
    case SaveState::StateRootMissing: return "StateRootMissing";
    case SaveState::StatePaused: return "StatePaused";
    case SaveState::StateRestoring: return "StateRestoring";
  }
  return "Unknown";
}

std::string_view InputKindName(InputKind k) {
  switch (k) {
    case InputKind::ContentChanged: return "ContentChanged";
    case InputKind::RootGone: return "RootGone";
    case InputKind::RootRestored: return "RootRestored";
    case InputKind::DebounceExpired: return "DebounceExpired";
    case InputKind::PauseRequested: return "PauseRequested";
    case InputKind::ResumeRequested: return "ResumeRequested";
    case InputKind::RestoreStarted: return "RestoreStarted";
    case InputKind::RestoreFinished: return "RestoreFinished";
  }
  return "Unknown";
}

// Each handled pair returns from its inner switch; a break reaches the final return. Leaving
// StateDebouncing lists StopTimer first, so the driver stops the timer before it persists or
// emits.
Transition Transit(SaveState s, InputKind in) {
  using enum SaveState;
  using enum InputKind;
  switch (s) {
    case StateIdle:
      switch (in) {
        // The first change arms the timer and announces SAVE_UPDATED at once; the snapshot is
        // requested only when the timer expires.
        case ContentChanged: return To(StateDebouncing, {Arm(), EmitSU()});
        case RootGone: return To(StateRootMissing, {EmitMGU()});
        case PauseRequested: return To(StatePaused, {Persist(), EmitMGU()});
        case RestoreStarted: return To(StateRestoring, {EmitSU()});
        default: break;
      }
      break;
    case StateDebouncing:
      switch (in) {
        // The timer restarts; the state is not stored again.
        case ContentChanged: return {StateDebouncing, {Arm()}, false};
        case RootGone: return To(StateRootMissing, {StopTimer(), EmitMGU()});
        // Expiry is the only source of Request; because the save is then Idle, a second expiry
        // finds no row and yields nothing.
        case DebounceExpired: return To(StateIdle, {Request(), EmitSU()});
        case PauseRequested: return To(StatePaused, {StopTimer(), Persist(), EmitMGU()});
        case RestoreStarted: return To(StateRestoring, {StopTimer(), EmitSU()});
        default: break;
      }
      break;
    case StateRootMissing:
      switch (in) {
        // Returning goes to Debouncing rather than Idle, so a snapshot is requested once the
        // re-armed timer expires.
        case RootRestored: return To(StateDebouncing, {Arm(), Persist(), EmitMGU()});
        case PauseRequested: return To(StatePaused, {Persist(), EmitMGU()});
        default: break;
      }
      break;
    case StatePaused:
      // Paused answers only ResumeRequested, and it resumes to Idle with no timer even if it was
      // paused mid-debounce.
      if (in == ResumeRequested) return To(StateIdle, {Persist(), EmitMGU()});
      break;
    case StateRestoring:
      switch (in) {
        // A lost root ends a restore at once; a later RestoreFinished arrives in RootMissing,
        // where it is ignored.
        case RootGone: return To(StateRootMissing, {EmitMGU()});
        case RestoreFinished: return To(StateIdle, {Persist(), EmitSU()});
        default: break;
      }
      break;
  }
  return {s, {}, false};
}

// Load and store are two separate atomic steps, so the rule that only the save's driver calls this
// keeps inputs from interleaving; other threads reading State() see either the old or the new
// state.
std::vector<SideEffect> SaveStateMachine::HandleInput(Input in) {
  Transition t = Transit(state_.load(), in.Kind);
  if (t.Changed) state_.store(t.Next);
  return std::move(t.Effects);
}

}  // namespace vn::monitoring
