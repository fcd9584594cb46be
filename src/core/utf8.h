// UTF-8 decoding and encoding with the strict rules of the text forms: an
// invalid, overlong or surrogate sequence decodes as (kRuneError, 1).
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace core {

inline constexpr char32_t kRuneError = 0xFFFD;

// The first character of `s` and its width in bytes; (kRuneError, 1) for an
// invalid sequence, (kRuneError, 0) for empty text.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
void AppendUtf8(std::string& out, char32_t r);
// The number of characters of `s` (each invalid byte counts as one).
size_t Utf8Count(std::string_view s);
bool ValidUtf8(std::string_view s);

}  // namespace core
