// Two code spaces for tests: TESTNET answers NetSpace (never a timeout, always
// temporary; code 3 is "three" and maps to ABORTED), TESTPLAIN does not (no
// code texts; every code maps to DEADLINE_EXCEEDED).
#pragma once

#include "util/status/space.h"
#include "util/status/status.h"

namespace status {

class TestNetSpaceImpl final : public NetSpace {
 public:
  Code CanonicalCode(const Status& st) const override { return st.code() == 3 ? kAborted : kUnknown; }
  std::string CodeText(Code code) const override { return code == 3 ? "three" : ""; }
  std::string Name() const override { return "TESTNET"; }
  bool Temporary(const Status&) const override { return true; }
  bool Timeout(const Status&) const override { return false; }
};

class TestPlainSpaceImpl final : public Space {
 public:
  Code CanonicalCode(const Status&) const override { return kDeadlineExceeded; }
  std::string CodeText(Code) const override { return ""; }
  std::string Name() const override { return "TESTPLAIN"; }
};

inline const TestNetSpaceImpl& TestNetSpace() {
  static const TestNetSpaceImpl space;
  return space;
}

inline const TestPlainSpaceImpl& TestPlainSpace() {
  static const TestPlainSpaceImpl space;
  return space;
}

// Registers both spaces once per process.
inline void RegisterTestSpaces() {
  static const bool registered = [] {
    RegisterSpace(TestNetSpace());
    RegisterSpace(TestPlainSpace());
    return true;
  }();
  static_cast<void>(registered);
}

}  // namespace status
