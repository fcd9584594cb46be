// Made once with `openssl genpkey` and kept: nothing reads the key material,
// and making a 4096-bit key at run time takes seconds, a minute on a loaded
// machine, which is longer than a client waits for one answer. The private
// halves were never kept.
#include "rsa_public_keys.h"

namespace standin {

std::string_view RsaPublicKeyPem(int bits) {
  switch (bits) {
    case 2048:
      return R"pem(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAxTUlgKC9xnVtkRqCJbI9
Enu4nFW8QFPf8RTv11ldDNUCs/EZSrOI6pLenYMKpNsuav0Od5790Es3oj5aT39R
K2CP9PODT2qcZuT9lUuQyhAnZF32ZWsONqXfJSoJqqi1RaIIKAAImsc9XF6G/kKE
+uTxjXXlxAqbYSWKwSQta0sO0OVpalWtkkw6CQlf1oJ0tpZzfLS/kXWg9dDk5qiM
vBaLlSDIthkdMmkp/ieLpSvXXvhCGV39D1V9ufSr/9/81LTf5jjH9AcwDKg6UeV2
3fMyhr6l9lRIKlsKo+Eqfv0ve1ZAUF2R/XW9VJjHyTJlvCHzyn2BngnHePccXBLJ
pwIDAQAB
-----END PUBLIC KEY-----
)pem";
    case 3072:
      return R"pem(-----BEGIN PUBLIC KEY-----
MIIBojANBgkqhkiG9w0BAQEFAAOCAY8AMIIBigKCAYEAruTSOjEKvR0q1JW7tyWL
SZSdVJtOqaBcsrM1BKXc8Sa3TyKg6c3Q8Oe6vxA9EMkVph7/x+QZs4SZOJ8nasMj
VI2LTXbHPWV+MY1eBcqNMKbQ8hnetFHZIFqjS6OVz/A9qgT42uq/DlFi4OZoXAzg
iWaLLx/EmJ4VSS3MKRzi988Q77p+BuFTqIt+8LqHZRujBpoJqoz4GFOAu9VjG8L6
0+h5/kB6ohUwTCc3GQz9EdAHSk00T55zrr8OY2LO9lMpWCEixcvPOe7zFOOvTQhJ
Yaw1L3zX1OXSXhqywE2Ais44GRpKDAYWO48Sb1uVoY8VrlEx2+3T21k8qjGVqBvV
91/L4Yh3JKOKeWLWA4U3JA7pY26kaIu917NSdPHIjkGPyWlzI+vVLF2gW8VQw6Fj
unM6Py1/BofrdKGeVPtkvmUGEMWwQbTIppTyCJRUSio7W6izLPLHS3Wy2JMfPVTH
fR282RYQQZbQQlp0KlFw0VH/VJFFRe6Z2QHoS47+x2+fAgMBAAE=
-----END PUBLIC KEY-----
)pem";
    case 4096:
      return R"pem(-----BEGIN PUBLIC KEY-----
MIICIjANBgkqhkiG9w0BAQEFAAOCAg8AMIICCgKCAgEAmwgeTjVx+/HW1+zPJMZS
NUan1L7Aux4Vsk0v++IoaAxzNjNnhheZeAY1RufafrqB4A0uIxSRZC1wD0ubfj1l
YScPf2Q/U3uo0VvGzjQgTyzJdyBiVYksVfEXswvLFHglv32aPRfOmdDDjOE9uQXF
Y1s1QPTYqgj2spuTXzyVx++/FuVbv+jJK0GeORn6d+WknptLiUGjvyvUoyA6Nt+w
AOfwK3mpVFlyhZWO0AiPFaBGpT+G+yozKNHEOUlJJNkZh94czj9U9IOY+MaQkA7V
yIXqHILWq0htbRBRu/Kj6JqPK5EU9G6szdYX6lagfJAgtaKgQB2t/3pAonKED0BM
YkDCNig6xxBMUBvc6aNOmgUmXSbkcpQm6pwG/cxuIUD6umnBxkIq/pJq6E49BevT
g13oEeSV6VwzxO8UkxL6LTgefSNWiwZfB4yh2Lbq4k8XrtQhTonIq8M3oXkUVTVa
QkzBMW/proZSxlp07O3RentniGtezAISxdUeU8tBqvlioh7hLWdxd71t1NIzSC+W
HhYjlJwZvD7rWW50Fpr2Crvij2InffgRB78W9m2X8bTsgAONi2LOOi3n+9S4d70R
+GYeEdznMfvYSp14amZPYHQR5wZ8vxE89RPrjkZ2KG7z/bnU8jbitcgbC77qZaSw
/mexmHWO0EQvks02KMqH2VkCAwEAAQ==
-----END PUBLIC KEY-----
)pem";
    default:
      return {};
  }
}

}  // namespace standin
