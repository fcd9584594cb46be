// Text encodings of bytes: base64 (standard and URL-safe alphabets) and the
// percent-escapes of URLs and forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

// The two base64 alphabets: standard ("+" and "/") and URL-safe ("-" and "_").
enum class Base64Alphabet { kStandard, kUrlSafe };
// Padded: the length is a multiple of 4, the last group ending in no, one or
// two "="; unpadded: no "=" anywhere.
enum class Base64Padding { kPadded, kUnpadded };

// Encodes in one of the four forms.
std::string Base64EncodeAs(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding);
// Strict decoding in one of the four forms: any byte outside the alphabet
// (line breaks, blanks and the other alphabet's two characters included) and
// any "=" the padding rule does not allow is an error at its offset; a text
// that ends inside a group is an error at that group's offset ("illegal
// base64 data at input byte N"). The unused low bits of the last character
// are dropped unchecked. The empty text decodes to no bytes.
Result<std::string> Base64DecodeAs(std::string_view text, Base64Alphabet alphabet, Base64Padding padding);

// Standard alphabet ("+/") with "=" padding.
std::string Base64Encode(std::string_view bytes);
// URL-safe alphabet ("-_") without padding.
std::string Base64UrlEncode(std::string_view bytes);

// The value of a hexadecimal digit, or -1.
int HexDigitValue(char c);
// "%XX" escapes decoded (and "+" read as a space when `plus_is_space`, as in
// form fields); none when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space = false);

}  // namespace core
