// Text encodings of bytes: base64 (standard and URL-safe alphabets) and the
// percent-escapes of URLs and forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

// Standard alphabet ("+/") with "=" padding.
std::string Base64Encode(std::string_view bytes);
// URL-safe alphabet ("-_") without padding.
std::string Base64UrlEncode(std::string_view bytes);
// Either alphabet, with or without padding; any other byte is an error
// ("illegal base64 data at input byte N").
Result<std::string> Base64Decode(std::string_view text);

// The value of a hexadecimal digit, or -1.
int HexDigitValue(char c);
// "%XX" escapes decoded (and "+" read as a space when `plus_is_space`, as in
// form fields); none when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space = false);

}  // namespace core
