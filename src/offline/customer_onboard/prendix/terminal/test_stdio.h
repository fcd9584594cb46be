// For tests of the questions and lists: runs code with standard input holding
// a given text and standard output collected, both put back after.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "offline/customer_onboard/prendix/terminal/input.h"

namespace terminal {

// Runs `body` with `input` as standard input (the shared reader forgets what
// it buffered, before and after) and answers what it wrote to standard output.
inline std::string WithStdio(const std::string& input, const std::function<void()>& body) {
  std::FILE* in = std::tmpfile();
  std::fputs(input.c_str(), in);
  std::rewind(in);
  std::FILE* out = std::tmpfile();
  const int saved_in = dup(STDIN_FILENO), saved_out = dup(STDOUT_FILENO);
  dup2(fileno(in), STDIN_FILENO);
  dup2(fileno(out), STDOUT_FILENO);
  ResetInput();
  body();
  dup2(saved_in, STDIN_FILENO);
  dup2(saved_out, STDOUT_FILENO);
  close(saved_in);
  close(saved_out);
  ResetInput();
  std::rewind(out);
  std::stringstream text;
  for (int c; (c = std::fgetc(out)) != EOF;) text << static_cast<char>(c);
  std::fclose(in);
  std::fclose(out);
  return text.str();
}

// The lines of `text` that are questions or messages, in order: the lines of
// line-mode list menus (items, "Enter a number" prompts, labels) left out.
inline std::vector<std::string> SaidLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("  ") || line.starts_with("Enter a number: ") || line.starts_with("Choose ")) continue;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace terminal
