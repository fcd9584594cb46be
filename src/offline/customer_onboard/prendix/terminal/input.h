// The process's standard input, shared by the line reader and the selection
// lists so that no answer typed ahead is lost between them.
#pragma once

#include <optional>
#include <string>

namespace terminal {

// One line without its line feed; none at end of input (a last line without a
// line feed is still returned).
std::optional<std::string> ReadLine();
// One byte; none at end of input.
std::optional<unsigned char> ReadByte();
// True when standard input and standard output are terminals.
bool Interactive();

}  // namespace terminal
