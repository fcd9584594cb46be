// The keys a selection list reacts to, decoded from the bytes of a terminal in
// raw mode.
#pragma once

namespace terminal {

enum class Key { kUp, kDown, kEnter, kInterrupt, kEnd, kResize, kOther };

// Reads one key from standard input: the arrow keys (with or without
// modifiers), j and k, Ctrl-P and Ctrl-N move; Enter chooses; Ctrl-C
// interrupts; Ctrl-D and the end of input end. A lone Esc is kOther; a
// change of the window's size while waiting is kResize.
Key ReadKey();

}  // namespace terminal
