// One window per user: the first start listens on a Unix socket in a private (0700) folder of
// this user; a later start hands its arguments and working folder to it and ends. Both ends
// check that the other runs as the same user.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/task.h"

namespace vn::gui {

// $XDG_RUNTIME_DIR/varnel, else /tmp/varnel-gui-<uid>.
std::string InstanceDir();

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Becomes the first instance of `id` (returns it), or hands `message` to the running one
  // (returns nullptr).
  static Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& dir, const std::string& id,
                                                         const std::string& message);

  // Starts answering later starts: `on_message` runs on a task of its own with each message.
  void Serve(std::function<void(std::string)> on_message);

 private:
  SingleInstance(std::string path, UniqueFd fd, UniqueFd wake);

  std::string path_;
  UniqueFd fd_;
  UniqueFd wake_;
  Task task_;
};

}  // namespace vn::gui
