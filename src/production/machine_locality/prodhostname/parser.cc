// The parser's next-state table (23 states by 256 bytes, state 0 rejecting),
// the actions performed when a state is left, and the accepting states. The
// table is built at compile time from the transitions listed below.
#include "production/machine_locality/prodhostname/parser.h"

#include <array>

#include "core/format.h"

namespace prodhostname::generated {
namespace {

// Includes the rejecting state 0, so live states are 1 to 22. A new state needs a higher count,
// its transitions, an entry in kAccepting and, if it bounds a component, a case in Leave.
constexpr int kStates = 23;
using Table = std::array<std::array<uint8_t, 256>, kStates>;

// Byte classes of the transitions.
enum Class : unsigned {
  // One bit per class, so that a transition can accept several at once, as in kDash | kLetter.
  kLetter = 1u << 0,
  kZero = 1u << 1,
  kNonZero = 1u << 2,  // 1-9
  kDash = 1u << 3,
  kDot = 1u << 4,
  kColon = 1u << 5,
  kDigit = kZero | kNonZero,
};

// Gives one class bit, or 0 for a byte such as '_' or a space. 0 meets no transition's mask, so
// such bytes are rejected in each state.
constexpr unsigned ClassOf(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return kLetter;
  if (c == '0') return kZero;
  if (c >= '1' && c <= '9') return kNonZero;
  if (c == '-') return kDash;
  if (c == '.') return kDot;
  if (c == ':') return kColon;
  return 0;
}

struct Transition {
  uint8_t from;
  unsigned on;
  uint8_t to;
};

// States 2 to 11 count 1 to 10 leading letters. A digit after 3 to 8 of them starts the short form
// (16, 17); a dash after 6 to 10 starts the long form (12 to 15). 18 is the suffix, 19 the domain,
// 20 to 22 the port. Zero has its own states (15, 17, 22) because no digit may follow a leading
// zero: "abc01" fails at offset 4.
constexpr Transition kTransitions[] = {
    {1, kLetter, 2},
    {2, kLetter, 3},
    {3, kLetter, 4},
    {4, kLetter, 5}, {4, kNonZero, 16}, {4, kZero, 17},
    {5, kLetter, 6}, {5, kNonZero, 16}, {5, kZero, 17},
    {6, kLetter, 7}, {6, kNonZero, 16}, {6, kZero, 17},
    {7, kLetter, 8}, {7, kDash, 12}, {7, kNonZero, 16}, {7, kZero, 17},
    {8, kLetter, 9}, {8, kDash, 12}, {8, kNonZero, 16}, {8, kZero, 17},
    {9, kLetter, 10}, {9, kDash, 12}, {9, kNonZero, 16}, {9, kZero, 17},
    {10, kLetter, 11}, {10, kDash, 12},
    {11, kDash, 12},
    {12, kLetter, 13},
    {13, kLetter, 13}, {13, kNonZero, 14}, {13, kZero, 15},
    {14, kDigit, 14}, {14, kDash | kLetter, 18}, {14, kDot, 19}, {14, kColon, 20},
    {15, kDash | kLetter, 18}, {15, kDot, 19}, {15, kColon, 20},
    {16, kDigit, 16}, {16, kDash | kLetter, 18}, {16, kDot, 19}, {16, kColon, 20},
    {17, kDash | kLetter, 18}, {17, kDot, 19}, {17, kColon, 20},
    {18, kDash | kDigit | kLetter, 18}, {18, kDot, 19}, {18, kColon, 20},
    {19, kDash | kDot | kDigit | kLetter, 19}, {19, kColon, 20},
    {20, kNonZero, 21}, {20, kZero, 22},
    {21, kDigit, 21},
};

// The table starts as all zeros, so a pair of state and byte that is not listed rejects. The
// classes listed for one state do not overlap, so the order of the entries does not matter.
constexpr Table BuildTable() {
  Table t{};
  for (const Transition& tr : kTransitions) {
    for (unsigned c = 0; c < 256; ++c) {
      if (ClassOf(static_cast<unsigned char>(c)) & tr.on) t[tr.from][c] = tr.to;
    }
  }
  return t;
}

constexpr Table kNext = BuildTable();

// True for 14 to 19, 21 and 22: a name may end once it has a node number, but not right after the
// colon (20).
constexpr bool kAccepting[kStates] = {false, false, false, false, false, false, false, false,
                                      false, false, false, false, false, false, true,  true,
                                      true,  true,  true,  true,  false, true,  true};

// The action performed when a state is left, with p the offset of the byte
// that causes the move (or the length of the name at its end).
void Leave(int state, int16_t p, Captured& c) {
  // Later states overwrite earlier guesses. In "abcdefgh1" states 4 to 9 each move Node.start one
  // letter on, until it rests at 8, where the digit stands.
  switch (state) {
    case 1:
      c.LongBasename.start = c.LongCluster.start = c.ShortBasename.start = c.ShortCluster.start =
          c.Shortname.start = p;
      break;
    // State 3 is left at the third letter, so the short cluster is the first two letters.
    case 3:
      c.ShortCluster.end = p;
      break;
    case 4:
    case 5:
    case 6:
    case 13:
      c.Node.start = p;
      break;
    // After 6 to 8 letters the next byte may be a digit or a dash, so both the node start and the
    // long cluster end are noted. A short-form name can therefore have LongCluster set.
    case 7:
    case 8:
    case 9:
      c.Node.start = p;
      c.LongCluster.end = p;
      break;
    case 10:
    case 11:
      c.LongCluster.end = p;
      break;
    // Any of suffix, domain and port may come next, so all three start here; states 18 and 19 move
    // the later ones on. Only the long form sets LongBasename.end.
    case 14:
    case 15:
      c.Domain.start = c.Port.start = c.Suffix.start = p;
      c.LongBasename.end = c.Node.end = c.Shortname.end = p;
      break;
    case 16:
    case 17:
      c.Domain.start = c.Port.start = c.Suffix.start = p;
      c.Node.end = c.ShortBasename.end = c.Shortname.end = p;
      break;
    case 18:
      c.Domain.start = c.Port.start = p;
      c.Shortname.end = c.Suffix.end = p;
      break;
    // The domain keeps its leading dot and the port its colon.
    case 19:
      c.Port.start = p;
      c.Domain.end = p;
      break;
    case 21:
    case 22:
      c.Port.end = p;
      break;
    default:
      break;
  }
}

}  // namespace

std::string ParseError::Message() const { return core::Sprintf("parse error at offset %d", offset_); }

core::Result<Captured> Parse(std::string_view name) {
  // Keeps each offset, the end of the name included, within int16_t.
  if (name.size() > kMaxInput) return core::New("input too big");
  Captured c;
  int state = 1;
  for (size_t i = 0; i < name.size(); ++i) {
    const int16_t p = static_cast<int16_t>(i);
    const int next = kNext[state][static_cast<unsigned char>(name[i])];
    if (next == 0) return core::Error(std::make_shared<ParseError>(p));
    // Staying in a state performs no action, so an offset marks where a run of like bytes ends.
    if (next != state) Leave(state, p, c);
    state = next;
  }
  const int16_t end = static_cast<int16_t>(name.size());
  // A name that stops too early fails at its length: "abc" gives 3.
  if (!kAccepting[state]) return core::Error(std::make_shared<ParseError>(end));
  // No byte follows to cause a move, so the last state is left by hand; without this the final
  // component would stay open.
  Leave(state, end, c);
  return c;
}

}  // namespace prodhostname::generated
