// Raw mode of the controlling terminal for the time a selection list is shown,
// and whether lists can be drawn at all.
#pragma once

namespace terminal {

// True when standard input and output are terminals that take cursor
// movement (TERM set and not "dumb").
bool CanDrawLists();

// While it lives, standard input reads key by key: no echo, no line editing,
// Ctrl-C and Ctrl-\ arrive as bytes. The cursor is hidden. Terminal settings
// and cursor are put back when it ends, and also when a terminating signal
// (hang-up, interrupt, quit, terminate, abort) arrives meanwhile; that signal
// then goes on to its previous handler. A change of the window's size
// interrupts a waiting read (see WindowResized).
class RawMode {
 public:
  RawMode();
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // False when the terminal refused raw mode; nothing was changed then.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// True once after the window changed size while in raw mode.
bool WindowResized();

}  // namespace terminal
