// Source file and line of a code address, read from the program's debugging
// information where it has some (line tables). Used on rare paths: stack
// reports.
#pragma once

#include <cstdint>
#include <string>

namespace sourceline {

struct Line {
  std::string file;  // as the debugging information names it; empty when unknown
  int line = 0;
};

// The file and line of the code at `pc`. For a return address, pass the
// address of the call (pc - 1). When `pc` is in code inlined into a
// function, the function's own call site is given. Never fails.
Line Lookup(uintptr_t pc);

}  // namespace sourceline
