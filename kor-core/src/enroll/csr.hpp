// The device's certificate request (PKCS#10).
#pragma once

#include <string>
#include <string_view>

#include "tpm/devicekey.hpp"

namespace kor::enroll {

// PEM text ("CERTIFICATE REQUEST", 64-character lines, each ended by a line
// feed) of a request whose subject is the single common name `common_name`
// (a UTF8String), whose public key is the P-256 point of `key`, with an empty
// attribute set, signed ecdsa-with-SHA256 by `key`. The private key never
// leaves `key`: the request information is encoded here and handed to
// key.sign(). Errors: "building the certificate request" (cause: OpenSSL's
// text) or "signing the certificate request".
std::string certificate_request(const devicekey::DeviceKey& key, std::string_view common_name);

}  // namespace kor::enroll
