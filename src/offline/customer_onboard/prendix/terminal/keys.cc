// Key decoding: single bytes and the escape sequences of cursor keys.
#include "offline/customer_onboard/prendix/terminal/keys.h"

#include "offline/customer_onboard/prendix/terminal/input.h"
#include "offline/customer_onboard/prendix/terminal/raw_mode.h"

namespace terminal {
namespace {

constexpr unsigned char kCtrlC = 3;
constexpr unsigned char kCtrlD = 4;
constexpr unsigned char kCtrlN = 14;
constexpr unsigned char kCtrlP = 16;
constexpr unsigned char kEsc = 27;
// An escape sequence arrives in one burst; an Esc with nothing after it
// within this time was pressed alone.
constexpr int kEscapeWaitMs = 50;

// Whether the last wait for a key ended because the window changed size
// (lists run on the main thread only).
bool g_wait_ended_by_resize = false;

bool GiveUpOnResize() {
  g_wait_ended_by_resize = WindowResized();
  return g_wait_ended_by_resize;
}

// The rest of a sequence after "Esc [" (parameters, intermediates, the final
// byte) or after "Esc O" (one byte).
Key ReadSequence(bool csi) {
  for (;;) {
    auto b = ReadByte();
    if (!b) return Key::kEnd;
    if (csi && *b >= 0x20 && *b <= 0x3F) continue;
    if (*b == 'A') return Key::kUp;
    if (*b == 'B') return Key::kDown;
    return Key::kOther;
  }
}

}  // namespace

Key ReadKey() {
  g_wait_ended_by_resize = false;
  auto b = ReadByte(GiveUpOnResize);
  if (!b) return g_wait_ended_by_resize ? Key::kResize : Key::kEnd;
  switch (*b) {
    case '\r':
    case '\n':
      return Key::kEnter;
    case kCtrlC:
      return Key::kInterrupt;
    case kCtrlD:
      return Key::kEnd;
    case 'k':
    case kCtrlP:
      return Key::kUp;
    case 'j':
    case kCtrlN:
      return Key::kDown;
    case kEsc: {
      auto next = PeekByteWithin(kEscapeWaitMs);
      if (next != '[' && next != 'O') return Key::kOther;  // the next key stays unread
      ReadByte();
      return ReadSequence(/*csi=*/next == '[');
    }
    default:
      return Key::kOther;
  }
}

}  // namespace terminal
