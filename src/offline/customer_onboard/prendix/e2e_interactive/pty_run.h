// One run of the prendix binary on a pseudo-terminal: the test reads what the
// program draws and types keys as a customer would.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

// Keys as a terminal sends them.
inline constexpr char kEnter[] = "\r";
inline constexpr char kDown[] = "\033[B";
inline constexpr char kCtrlD[] = "\x04";

class PtyRun {
 public:
  // Starts `program` with `args` and exactly the environment `env` on a new
  // pseudo-terminal of 100 x 30 characters.
  PtyRun(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env);
  ~PtyRun();
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  // Reads until `text` appears after the point reached by the last Expect,
  // and moves that point past it. False when the program ends or 90 seconds
  // pass first.
  bool Expect(const std::string& text);
  void Type(const std::string& keys);
  // Chooses the item `index` rows below the cursor of the list just drawn.
  void Choose(int index);

  // Waits up to two minutes for the program to end; its exit status, -1 when
  // a signal ended it (or it was killed for running longer).
  int Wait();
  // Everything the program wrote so far.
  const std::string& transcript() const { return out_; }

 private:
  // Reads what is there within `timeout_ms`; false at the end of output.
  bool ReadSome(int timeout_ms);

  pid_t pid_ = -1;
  int master_ = -1;
  bool ended_ = false;
  size_t mark_ = 0;
  std::string out_;
};

}  // namespace e2e
