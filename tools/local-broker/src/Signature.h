#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_SIGNATURE_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_SIGNATURE_H_

// Request signature check: HMAC-SHA1 under the secret key over the values of every extension
// member except "Signature", in ascending byte order of their names, followed by the body;
// the signature travels as standard Base64.

#include <string>

#include "Command.h"

namespace ostrevia {
namespace localbroker {

std::string hmacSha1Base64(const std::string& key, const std::string& data);

// The signed content of a received request.
std::string signedContent(const Command& request);

// Empty when the request is signed with these credentials, otherwise the reason it is not.
std::string checkSignature(const Command& request, const std::string& accessKey,
                           const std::string& secretKey);

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_SRC_SIGNATURE_H_
