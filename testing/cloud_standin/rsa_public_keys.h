// Public keys the stand-in hands out for the RSA key versions it makes.
#pragma once

#include <string_view>

namespace standin {

// The PEM public key for an RSA size (2048, 3072 or 4096 bits); empty for
// any other size.
std::string_view RsaPublicKeyPem(int bits);

}  // namespace standin
