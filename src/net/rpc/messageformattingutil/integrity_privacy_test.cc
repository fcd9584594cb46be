// The privacy frame's plaintext layout: good splits and every refusal.
#include "net/rpc/messageformattingutil/integrity_privacy.h"

#include <gtest/gtest.h>

#include <string>

namespace messageformattingutil {
namespace {

TEST(IntegrityPrivacyTest, SplitTable) {
  // The empty-header input passes a length of 4 because its leading zero byte would otherwise end
  // the string. In the two-byte varint, 0x81 gives 1 and 0x01 adds 1 << 7, making 129. Nine 0xff
  // bytes and a 0x01 set all 64 bits, which reads as -1 when signed; ten 0xff bytes fail earlier,
  // as the tenth may be at most 1.
  const struct {
    const char* name;
    std::string in;
    std::string header, payload, err;
  } kCases[] = {
      {"header and payload", std::string("\x03hdrpay"), "hdr", "pay", ""},
      {"empty header", std::string("\x00pay", 4), "", "pay", ""},
      {"header takes all", std::string("\x03hdr"), "hdr", "", ""},
      {"two-byte varint", std::string("\x81\x01") + std::string(129, 'h') + "p", std::string(129, 'h'), "p", ""},
      {"empty", "", "", "", "could not parse varint header size in encrypted payload"},
      {"truncated varint", std::string("\x80\x80"), "", "", "could not parse varint header size in encrypted payload"},
      {"varint past 64 bits", std::string(10, '\xff') + "\x01", "", "",
       "could not parse varint header size in encrypted payload"},
      {"too long", std::string("\x05hdr"), "", "", "5-byte encrypted header larger than 3-byte remaining data"},
      {"negative as signed", std::string(9, '\xff') + "\x01" + "x", "", "",
       "-1-byte encrypted header larger than 1-byte remaining data"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Header and payload are views into `c.in`, which the table keeps alive through the checks.
    const integrityPrivacyParts p = ParseMessageIntegrityPrivacy(c.in);
    EXPECT_EQ(p.err ? p.err.Message() : "", c.err);
    // Checked for refusals too: both parts must stay empty when an error is set.
    EXPECT_EQ(p.header, c.header);
    EXPECT_EQ(p.payload, c.payload);
  }
}

}  // namespace
}  // namespace messageformattingutil
