// The process's standard input, shared by the line reader and the selection
// lists so that no answer typed ahead is lost between them.
#pragma once

#include <optional>
#include <string>

namespace terminal {

// One line without its end; none at end of input. A line ends at a line feed,
// a carriage return, or a carriage return and line feed together (a list in
// raw mode leaves Enter as a carriage return). A last line without an end is
// still returned.
std::optional<std::string> ReadLine();
// One byte; none at end of input, or when a signal interrupts the wait and
// `give_up` (when given) then answers true.
std::optional<unsigned char> ReadByte(bool (*give_up)() = nullptr);
// The next byte, left unread, if one is there or arrives within `timeout_ms`;
// none otherwise or at end of input.
std::optional<unsigned char> PeekByteWithin(int timeout_ms);
// Forgets buffered bytes and a seen end of input: standard input was replaced.
void ResetInput();

}  // namespace terminal
