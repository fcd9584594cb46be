// Base64 texts: the standard alphabet with padding (etags), and the URL-safe
// alphabet without padding (JWTs, page tokens).
#pragma once

#include <string>

#include "core/result.h"

namespace standin {

std::string Base64(const std::string& bytes);
std::string Base64UrlEncode(const std::string& bytes);
// Accepts either alphabet, with or without padding.
core::Result<std::string> Base64UrlDecode(const std::string& text);

}  // namespace standin
