// A seam for end-to-end tests that drive the real page. Only when VN_GUI_TEST_DRIVER is "stdio":
// each line read from standard input is one JSON string, the body of an async JavaScript function
// that is run in the page; its outcome is written to standard output as one JSON line,
// {"ok":true,"value":<the function's result as JSON>} or {"ok":false,"error":"<message>"}.
// Scripts run one at a time, in the order read, once the page has loaded. Without the variable nothing is read or written.
#pragma once

#include <functional>
#include <string>

namespace vn::gui {

inline constexpr char kTestDriverEnv[] = "VN_GUI_TEST_DRIVER";

// Runs one function body in the page and hands `done` the reply line (without its newline).
// Called on a driver thread; `done` may be called from any thread.
using ScriptRunner = std::function<void(const std::string& body, std::function<void(std::string)> done)>;

// Starts the driver when the environment asks for it; returns whether it did.
bool MaybeStartTestDriver(ScriptRunner run);

}  // namespace vn::gui
