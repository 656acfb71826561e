/*
 * Recomputes a request's signature from the request itself and compares it with the one it
 * carries. checkSignature drives the work: signedContent gathers the bytes, hmacSha1Base64 turns
 * them into text, and the first failed check supplies the reason returned.
 */
#include "Signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace ostrevia {
namespace localbroker {

std::string hmacSha1Base64(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &digestLength);
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte. A 20-byte digest gives 4 * 7
  // + 1 = 29, and the resize keeps the 28 characters it reports.
  std::string text(4 * ((digestLength + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), digest,
                                static_cast<int>(digestLength));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::string signedContent(const Command& request) {
  std::string content;
  for (const auto& kv : request.ext) {
    if (kv.first == "Signature") continue;
    content += kv.second;
  }
  content += request.body;
  return content;
}

std::string checkSignature(const Command& request, const std::string& accessKey,
                           const std::string& secretKey) {
  if (request.get("AccessKey") != accessKey) return "access key mismatch";
  const std::string given = request.get("Signature");
  if (given.empty()) return "no signature";
  const std::string expected = hmacSha1Base64(secretKey, signedContent(request));
  // Lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both; its
  // running time does not depend on where they differ.
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0) {
    return "signature mismatch";
  }
  return "";
}

}  // namespace localbroker
}  // namespace ostrevia
