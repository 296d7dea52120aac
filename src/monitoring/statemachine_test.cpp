/*
 * Checks the save state machine three ways: against a table of every state and input pair, against
 * input sequences whose combined effects are compared, and in its initial state. Effects are
 * rendered as short space-separated words, so each expected list is a single string. Each table
 * row starts from a fresh machine, which one input drives into the row's source state.
 */
#include "monitoring/statemachine.h"

#include <gtest/gtest.h>

#include <string>

namespace vn::monitoring {
namespace {

using enum SaveState;
using enum InputKind;

// Joins one token per effect with single spaces, so an empty list renders as the empty string that
// the no-effect rows expect.
std::string Render(const std::vector<SideEffect>& effects) {
  std::string out;
  for (const auto& e : effects) {
    if (!out.empty()) out += " ";
    switch (e.Kind) {
      case SideEffectKind::EffectArmDebounce: out += "arm"; break;
      case SideEffectKind::EffectStopDebounce: out += "stop"; break;
      case SideEffectKind::EffectRequestSnapshot: out += "request"; break;
      case SideEffectKind::EffectPersist: out += "persist"; break;
      // Emits are told apart by their event kind, so an unexpected event shows up as emit: plus
      // its kind rather than passing as SU or MGU.
      case SideEffectKind::EffectEmit: out += e.EventKind == EventSaveUpdated ? "SU" : e.EventKind == EventMonitoredGameUpdated ? "MGU" : "emit:" + e.EventKind; break;
    }
  }
  return out;
}

// Every (state, input) pair, with the state it leads to and its effects in order.
struct Row {
  SaveState from;
  InputKind in;
  SaveState to;
  const char* effects;
};
// Eight rows per state, forty in all; a row whose to equals from and whose effects are empty
// expects the pair to change nothing.
const Row kTable[] = {
    {StateIdle, ContentChanged, StateDebouncing, "arm SU"},
    {StateIdle, RootGone, StateRootMissing, "MGU"},
    {StateIdle, RootRestored, StateIdle, ""},
    {StateIdle, DebounceExpired, StateIdle, ""},
    {StateIdle, PauseRequested, StatePaused, "persist MGU"},
    {StateIdle, ResumeRequested, StateIdle, ""},
    {StateIdle, RestoreStarted, StateRestoring, "SU"},
    {StateIdle, RestoreFinished, StateIdle, ""},

    {StateDebouncing, ContentChanged, StateDebouncing, "arm"},
    {StateDebouncing, RootGone, StateRootMissing, "stop MGU"},
    {StateDebouncing, RootRestored, StateDebouncing, ""},
    {StateDebouncing, DebounceExpired, StateIdle, "request SU"},
    {StateDebouncing, PauseRequested, StatePaused, "stop persist MGU"},
    {StateDebouncing, ResumeRequested, StateDebouncing, ""},
    {StateDebouncing, RestoreStarted, StateRestoring, "stop SU"},
    {StateDebouncing, RestoreFinished, StateDebouncing, ""},

    {StateRootMissing, ContentChanged, StateRootMissing, ""},
    {StateRootMissing, RootGone, StateRootMissing, ""},
    {StateRootMissing, RootRestored, StateDebouncing, "arm persist MGU"},
    {StateRootMissing, DebounceExpired, StateRootMissing, ""},
    {StateRootMissing, PauseRequested, StatePaused, "persist MGU"},
    {StateRootMissing, ResumeRequested, StateRootMissing, ""},
    {StateRootMissing, RestoreStarted, StateRootMissing, ""},
    {StateRootMissing, RestoreFinished, StateRootMissing, ""},

    {StatePaused, ContentChanged, StatePaused, ""},
    {StatePaused, RootGone, StatePaused, ""},
    {StatePaused, RootRestored, StatePaused, ""},
    {StatePaused, DebounceExpired, StatePaused, ""},
    {StatePaused, PauseRequested, StatePaused, ""},
    {StatePaused, ResumeRequested, StateIdle, "persist MGU"},
    {StatePaused, RestoreStarted, StatePaused, ""},
    {StatePaused, RestoreFinished, StatePaused, ""},

    {StateRestoring, ContentChanged, StateRestoring, ""},
    {StateRestoring, RootGone, StateRootMissing, "MGU"},
    {StateRestoring, RootRestored, StateRestoring, ""},
    {StateRestoring, DebounceExpired, StateRestoring, ""},
    {StateRestoring, PauseRequested, StateRestoring, ""},
    {StateRestoring, ResumeRequested, StateRestoring, ""},
    {StateRestoring, RestoreStarted, StateRestoring, ""},
    {StateRestoring, RestoreFinished, StateIdle, "persist SU"},
};

// Drives a fresh machine into `s` through the table's own transitions.
void Reach(SaveStateMachine& m, SaveState s) {
  // Every non-Idle state is one input away from Idle, so each row's setup spends exactly one
  // transition. Its effects are discarded, and only the state it reaches is checked.
  switch (s) {
    case StateIdle: break;
    case StateDebouncing: m.HandleInput({ContentChanged}); break;
    case StateRootMissing: m.HandleInput({RootGone}); break;
    case StatePaused: m.HandleInput({PauseRequested}); break;
    case StateRestoring: m.HandleInput({RestoreStarted}); break;
  }
  // ASSERT_EQ in a void helper returns only from Reach, so after a failed setup the caller's
  // expectations still run and report.
  ASSERT_EQ(m.State(), s);
}

TEST(SaveStateMachine, EveryStateAndInputPair) {
  for (const Row& row : kTable) {
    SCOPED_TRACE(std::string(SaveStateName(row.from)) + " + " + std::string(InputKindName(row.in)));
    // A new machine for each row keeps one row's state out of the next.
    SaveStateMachine m;
    Reach(m, row.from);
    EXPECT_EQ(Render(m.HandleInput({row.in})), row.effects);
    EXPECT_EQ(m.State(), row.to);
  }
  // The table leaves no pair out.
  for (int s = 0; s <= 4; s++) {
    for (int in = 0; in <= static_cast<int>(RestoreFinished); in++) {
      bool listed = false;
      // A pair counts as listed if any row matches it, so the table's row order does not matter.
      for (const Row& row : kTable) listed |= row.from == SaveState(s) && row.in == InputKind(in);
      EXPECT_TRUE(listed) << s << " " << in;
    }
  }
}

TEST(SaveStateMachine, Sequences) {
  struct Case {
    const char* name;
    std::vector<InputKind> inputs;
    SaveState end;
    const char* effects;  // all effects of the sequence, in order
  };
  // Each expected string concatenates every input's effects. For example, Idle with ContentChanged
  // gives arm SU, then two more changes in Debouncing give arm each, so the first case expects arm
  // SU arm arm.
  const Case cases[] = {
      {"three changes arm three times, announce once", {ContentChanged, ContentChanged, ContentChanged},
       StateDebouncing, "arm SU arm arm"},
      {"a second expiry finds the save idle", {ContentChanged, DebounceExpired, DebounceExpired}, StateIdle,
       "arm SU request SU"},
      {"root lost and back re-arms and persists", {ContentChanged, RootGone, RootRestored}, StateDebouncing,
       "arm SU stop MGU arm persist MGU"},
      {"pause then resume leaves no timer", {ContentChanged, PauseRequested, ResumeRequested}, StateIdle,
       "arm SU stop persist MGU persist MGU"},
      {"a paused save ignores restores", {PauseRequested, RestoreStarted, RestoreFinished}, StatePaused,
       "persist MGU"},
      {"a restoring save ignores its own changes and a pause", {RestoreStarted, ContentChanged, PauseRequested,
       DebounceExpired, RestoreFinished}, StateIdle, "SU persist SU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SaveStateMachine m;
    std::vector<SideEffect> all;
    for (InputKind in : c.inputs) {
      // Effects are appended in call order, so the rendered string also checks order across
      // inputs.
      auto effects = m.HandleInput({in});
      all.insert(all.end(), effects.begin(), effects.end());
    }
    EXPECT_EQ(m.State(), c.end);
    EXPECT_EQ(Render(all), c.effects);
  }
}

TEST(SaveStateMachine, StartsIdleWithTheBaselineCheckPending) {
  SaveStateMachine m;
  EXPECT_EQ(m.State(), StateIdle);
  // A fresh machine reports the baseline check pending, and one ClearBaselineCheck call turns it
  // off.
  EXPECT_TRUE(m.NeedsBaselineCheck());
  m.ClearBaselineCheck();
  EXPECT_FALSE(m.NeedsBaselineCheck());
}

}  // namespace
}  // namespace vn::monitoring
