// Escapers of printed values: HTML text, attribute values and URLs.
#pragma once

#include <string>
#include <string_view>

namespace safehtml::internal {

// The text as element content or a quoted attribute value: & < > " ' and NUL
// are replaced by references.
void EscapeHtml(std::string& out, std::string_view text);

// A whole URL: a scheme other than http, https or mailto is replaced by
// "#ZgotmplZ"; characters that may not stand in a URL are percent-encoded;
// the result is then escaped as an attribute value.
void EscapeUrlStart(std::string& out, std::string_view url);

// A piece of a URL before its query: characters that may not stand in a URL
// are percent-encoded, then the result is escaped as an attribute value.
void EscapeUrlNormal(std::string& out, std::string_view text);

// A piece inside a URL's query or fragment: everything but unreserved characters percent-encoded.
void EscapeUrlPart(std::string& out, std::string_view text);

}  // namespace safehtml::internal
