// Terminal and line-mode selection lists.
#include "offline/customer_onboard/prendix/terminal/select.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "core/ascii.h"
#include "core/fileutil.h"
#include "core/format.h"
#include "core/utf8.h"
#include "offline/customer_onboard/prendix/terminal/input.h"
#include "offline/customer_onboard/prendix/terminal/keys.h"
#include "offline/customer_onboard/prendix/terminal/raw_mode.h"

namespace terminal {
namespace {

constexpr int kDefaultWidth = 80;
constexpr int kDefaultHeight = 24;
// Lines of a frame besides the item rows: the hint and the label.
constexpr int kHeaderLines = 2;
// Characters of the mark before each item: the cursor or blanks.
constexpr int kMarkWidth = 2;

void Out(std::string_view text) { core::WriteAll(STDOUT_FILENO, text); }

struct WindowSize {
  int width = kDefaultWidth;
  int height = kDefaultHeight;
};

WindowSize CurrentWindow() {
  WindowSize size;
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
    if (ws.ws_col > 0) size.width = ws.ws_col;
    if (ws.ws_row > 0) size.height = ws.ws_row;
  }
  return size;
}

// The cursor and hint glyphs need a UTF-8 terminal; others get plain ASCII.
bool Utf8Locale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    const std::string lower = core::AsciiLower(value);
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
  }
  return false;
}

// Cuts `text` to at most `width` characters, so that a drawn line never wraps
// and moving back over the frame stays exact.
std::string Fit(std::string_view text, int width) {
  std::string out;
  for (int n = 0; n < width && !text.empty(); ++n) {
    size_t w = std::max<size_t>(1, core::DecodeRune(text).second);
    out.append(text.substr(0, w));
    text.remove_prefix(std::min(w, text.size()));
  }
  return out;
}

// Cuts `text` to at most `width` characters keeping its end: an ellipsis, then
// the last characters that fit. Items that differ only at their ends (key
// names under one long ring name) stay apart however narrow the window.
std::string FitEnd(std::string_view text, int width, std::string_view ellipsis) {
  const int length = static_cast<int>(core::Utf8Count(text));
  if (length <= width) return std::string(text);
  const int kept = width - static_cast<int>(core::Utf8Count(ellipsis));
  if (kept <= 0) return Fit(ellipsis, width);
  for (int skip = length - kept; skip > 0; --skip) {
    text.remove_prefix(std::min(text.size(), std::max<size_t>(1, core::DecodeRune(text).second)));
  }
  return std::string(ellipsis) + std::string(text);
}

// The list as drawn on the terminal: a hint, the label and the visible rows.
class Frame {
 public:
  Frame(const std::string& label, const std::vector<std::string>& items)
      : label_(label), items_(items), utf8_(Utf8Locale()) {}

  void Move(int by) {
    cursor_ = std::clamp(cursor_ + by, 0, static_cast<int>(items_.size()) - 1);
  }
  int cursor() const { return cursor_; }

  // Draws over the previous frame (from the line where it began).
  void Draw() {
    const WindowSize window = CurrentWindow();
    // One column spare: a line that fills the last column would wrap on some
    // terminals.
    const int width = window.width - 1;
    // The frame must fit on the screen, else moving back up over it stops at
    // the top and leaves the old frame behind.
    const int rows = std::clamp(window.height - kHeaderLines - 1, 1, Select::kVisibleRows);
    const int shown = std::min(rows, static_cast<int>(items_.size()));
    if (cursor_ < top_) top_ = cursor_;
    if (cursor_ >= top_ + shown) top_ = cursor_ - shown + 1;

    std::string text = Erase(window.width);
    lines_.clear();
    text += Line(utf8_ ? "Use the arrow keys to navigate: \xE2\x86\x93 \xE2\x86\x91"
                      : "Use the arrow keys to navigate (up, down)",
                width);
    text += Line("? " + label_ + ": ", width);
    for (int i = top_; i < top_ + shown; ++i) {
      const char* mark = i != cursor_ ? "  " : utf8_ ? "\xE2\x96\xB8 " : "> ";
      text += Line(mark + FitEnd(core::EscapeControls(items_[i]), width - kMarkWidth, utf8_ ? "\xE2\x80\xA6" : "..."),
                   width);
    }
    Out(text);
  }

  // Removes the frame; the cursor is left where it began.
  void Clear() {
    Out(Erase(CurrentWindow().width));
    lines_.clear();
  }

 private:
  // One frame line cut to `width`; its length is kept for Erase.
  std::string Line(std::string_view text, int width) {
    std::string line = Fit(text, width);
    lines_.push_back(static_cast<int>(core::Utf8Count(line)));
    return line + "\n";
  }

  // Moves back to where the frame began and erases it. A window made
  // narrower since the frame was drawn may have rewrapped its lines: each
  // then takes as many rows as the new width needs.
  std::string Erase(int width) const {
    int rows = 0;
    for (int length : lines_) rows += std::max(1, (length + width - 1) / std::max(1, width));
    if (rows == 0) return "\r\033[J";
    return core::Sprintf("\033[%dA\r\033[J", rows);
  }

  const std::string& label_;
  const std::vector<std::string>& items_;
  const bool utf8_;
  int cursor_ = 0;
  int top_ = 0;
  std::vector<int> lines_;  // characters of each line drawn, in order
};

}  // namespace

core::Result<std::pair<int, std::string>> Select::Run() const {
  if (items_.empty()) return core::New(kNoItems);
  if (CanDrawLists()) {
    RawMode raw;
    if (raw.ok()) return RunOnTerminal();
  }
  return RunOnLines();
}

core::Result<std::pair<int, std::string>> Select::RunOnTerminal() const {
  Frame frame(label_, items_);
  frame.Draw();
  for (;;) {
    switch (ReadKey()) {
      case Key::kUp:
        frame.Move(-1);
        break;
      case Key::kDown:
        frame.Move(+1);
        break;
      case Key::kEnter:
        frame.Clear();
        Out(label_ + ": " + core::EscapeControls(items_[frame.cursor()]) + "\n");
        return std::make_pair(frame.cursor(), items_[frame.cursor()]);
      case Key::kInterrupt:
        frame.Clear();
        return core::New(kInterrupted);
      case Key::kEnd:
        frame.Clear();
        return core::New(kEndOfInput);
      case Key::kResize:
      case Key::kOther:
        break;
    }
    frame.Draw();
  }
}

core::Result<std::pair<int, std::string>> Select::RunOnLines() const {
  std::string menu = label_ + ":\n";
  for (size_t i = 0; i < items_.size(); ++i) menu += core::SprintfEscaped("  %d) %s\n", static_cast<int>(i + 1), items_[i]);
  Out(menu);
  for (;;) {
    Out("Enter a number: ");
    auto line = ReadLine();
    if (!line) {
      Out("\n");
      return core::New(kEndOfInput);
    }
    // A terminal echoes the answer; from a pipe or file it is shown here, so
    // that the next line does not run on after the prompt.
    if (!isatty(STDIN_FILENO)) Out(core::EscapeControls(*line) + "\n");
    std::string_view answer = *line;
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.remove_suffix(1);
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.front()))) answer.remove_prefix(1);
    if (answer.empty()) continue;
    const std::string text(answer);
    char* end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    if (*end == '\0' && n >= 1 && n <= static_cast<long>(items_.size())) {
      return std::make_pair(static_cast<int>(n - 1), items_[n - 1]);
    }
    auto it = std::find(items_.begin(), items_.end(), text);
    if (it != items_.end()) return std::make_pair(static_cast<int>(it - items_.begin()), *it);
    Out(core::Sprintf("Please enter a number from 1 to %d.\n", static_cast<int>(items_.size())));
  }
}

}  // namespace terminal
