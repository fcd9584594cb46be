// Fuzz target of the strict base64 decoder in its four forms and of the
// fourteen-digit time reader: no input crashes them, and a text that decodes
// encodes back to itself, up to the unused low bits of its last character.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/encoding.h"
#include "core/utc_time.h"

namespace {

void CheckForm(std::string_view text, core::Base64Alphabet alphabet, core::Base64Padding padding) {
  core::Result<std::string> bytes = core::Base64DecodeAs(text, alphabet, padding);
  if (!bytes.ok()) return;
  const std::string again = core::Base64EncodeAs(*bytes, alphabet, padding);
  if (again.size() != text.size()) std::abort();
  const size_t last = again.find_last_not_of('=');
  for (size_t i = 0; i < again.size(); ++i) {
    if (again[i] != text[i] && i != last) std::abort();
  }
  core::Result<std::string> back = core::Base64DecodeAs(again, alphabet, padding);
  if (!back.ok() || *back != *bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto alphabet : {core::Base64Alphabet::kStandard, core::Base64Alphabet::kUrlSafe}) {
    for (auto padding : {core::Base64Padding::kPadded, core::Base64Padding::kUnpadded}) {
      CheckForm(text, alphabet, padding);
    }
  }
  core::Result<timespec> time = core::ParseUtcTime14(text);
  if (time.ok() && (time->tv_nsec != 0 || time->tv_sec < -62167219200 || time->tv_sec > 253402300799)) std::abort();
  return 0;
}
