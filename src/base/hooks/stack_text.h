// A readable stack trace of the calling task, for failure reports and for the
// registration records of flush hooks.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hooks {

// The return addresses of a task's stack, taken cheaply; turned into text only
// when somebody reads it (naming frames is the expensive part).
class CapturedStack {
 public:
  CapturedStack() = default;
  CapturedStack(long task, std::vector<void*> frames) : task_(task), frames_(std::move(frames)) {}

  // A header line naming the task, then one line per frame.
  std::string Text() const;

 private:
  long task_ = 0;
  std::vector<void*> frames_;
};

// The calling task's stack, without the frame of this call.
CapturedStack CaptureStack();

// CaptureStack().Text() of the calling task.
std::string CurrentStackText();

}  // namespace hooks
