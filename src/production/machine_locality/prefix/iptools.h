// Text keys of IP addresses and address ranges whose prefixes are exactly the
// address prefixes: "4" or "6", then one "0" or "1" per address bit, most
// significant first. The longest-prefix match of an address key in a trie of
// range keys finds the most specific range.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace iptools {

// INVALID_ARGUMENT "invalid address".
const core::Error& errInvalidAddress();

// A 4-byte address, or a 16-byte one (IPv4-mapped ones encode as IPv4).
core::Result<std::string> IPEncodedString(std::string_view address);
core::Result<std::string> ParseIPToEncodedString(std::string_view text);
// The version character and the range's prefix bits; the prefix length is the
// mask's leading ones (0 for a mask that is not ones then zeros). A prefix
// longer than the encoded address (an IPv4-mapped range above /32) is an
// invalid address.
core::Result<std::string> IPNetEncodedString(std::string_view network, std::string_view mask);
// CIDR notation: address "/" prefix length.
core::Result<std::string> ParseIPNetToEncodedString(std::string_view text);

// Makes the error value and parses the 6to4 prefix.
void InitIptools();

}  // namespace iptools
