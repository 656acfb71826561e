#include "common/ClientRPCHook.h"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "common/Signature.h"
#include "log/Logging.h"
#include "protocol/CommandHeader.h"
#include "protocol/RemotingCommand.h"

namespace ostrevia {

namespace {

const size_t SHA1_DIGEST_SIZE = 20;
const size_t SIGNATURE_SIZE = 28;  // Base64 of 20 bytes
const size_t MAX_KEPT_CONTENT = 64 * 1024;

// An HMAC-SHA1 context keyed once and restarted for every signature made with the same secret
// key, so the key's padding is not derived again per request. One per thread: a context is
// used by one thread at a time. The key copy only tells whether the next secret is the same
// one, and is wiped when replaced.
class KeyedMac {
 public:
  ~KeyedMac() { forgetKey(); }

  // HMAC-SHA1 of data followed by more under key into digest, as of one text; false when
  // the digest library fails.
  bool sign(const char* key, size_t keyLength, const char* data, size_t size, const char* more, size_t moreSize,
            unsigned char* digest) {
    if (m_mac == nullptr) {
      m_mac = processMac();
      if (m_mac == nullptr) return false;
    }
    const bool sameKey = m_context != nullptr && m_key.size() == keyLength &&
                         std::memcmp(m_key.data(), key, keyLength) == 0;
    if (sameKey) {
      // A null key restarts the context with the key it was given last.
      if (EVP_MAC_init(m_context, nullptr, 0, nullptr) != 1) {
        forgetKey();
        return false;
      }
    } else {
      forgetKey();
      m_context = EVP_MAC_CTX_new(m_mac);
      char digestName[] = "SHA1";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                             OSSL_PARAM_construct_end()};
      // A non-null pointer even for the empty key: null would mean "keep the old key".
      static const unsigned char emptyKey[1] = {0};
      const unsigned char* keyBytes = keyLength > 0 ? reinterpret_cast<const unsigned char*>(key) : emptyKey;
      if (m_context == nullptr || EVP_MAC_init(m_context, keyBytes, keyLength, params) != 1) {
        forgetKey();
        return false;
      }
      m_key.assign(key, keyLength);
    }
    size_t length = 0;
    if (EVP_MAC_update(m_context, reinterpret_cast<const unsigned char*>(data), size) != 1 ||
        (moreSize > 0 && EVP_MAC_update(m_context, reinterpret_cast<const unsigned char*>(more), moreSize) != 1) ||
        EVP_MAC_final(m_context, digest, &length, SHA1_DIGEST_SIZE) != 1 || length != SHA1_DIGEST_SIZE) {
      forgetKey();
      return false;
    }
    return true;
  }

 private:
  void forgetKey() {
    EVP_MAC_CTX_free(m_context);
    m_context = nullptr;
    if (!m_key.empty()) {
      OPENSSL_cleanse(&m_key[0], m_key.size());
    }
    m_key.clear();
  }

  // The HMAC method, fetched once for the process and never freed: a thread's contexts take
  // and give back references to it, and with the process holding one for good, no thread's
  // exit frees the method (and its lock) while another thread signs.
  static EVP_MAC* processMac() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    return mac;
  }

  EVP_MAC* m_mac = nullptr;  // processMac(), not owned
  EVP_MAC_CTX* m_context = nullptr;
  std::string m_key;
};

// Base64 of an HMAC-SHA1 of content followed by body under the secret key: the same text
// kavo_sign returns for the two as one text, without joining them (bodies may be megabytes).
// False when the digest library fails.
bool signContent(const std::string& secretKey, const std::string& content, const std::string& body,
                 std::string& signature) {
  thread_local KeyedMac mac;
  unsigned char digest[SHA1_DIGEST_SIZE];
  // The key is taken up to its first NUL, as a C string.
  const char* key = secretKey.c_str();
  if (!mac.sign(key, std::strlen(key), content.data(), content.size(), body.data(), body.size(), digest)) {
    return false;
  }
  char text[SIGNATURE_SIZE + 1];
  if (EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), digest, SHA1_DIGEST_SIZE) !=
      static_cast<int>(SIGNATURE_SIZE)) {
    return false;
  }
  signature.assign(text, SIGNATURE_SIZE);
  return true;
}

}  // namespace

void ClientRPCHook::doBeforeRequest(const std::string& /*remoteAddr*/, RemotingCommand& request) {
  // The hook's two entries first: with a stable sort and the first entry of a name kept, a
  // header field never replaces them, as with a map filled in that order.
  thread_local SigningFieldList fields;
  thread_local std::vector<size_t> order;
  thread_local std::string content;
  fields.clear();
  fields.addLiteral(SessionCredentials::AccessKey.c_str(), m_sessionCredentials.getAccessKey());
  fields.addLiteral(SessionCredentials::KelChannelKey.c_str(), m_sessionCredentials.getAuthChannel());
  if (CommandHeader* header = request.getCommandHeader()) {
    header->declareSigningFields(fields);
  }

  // Values in byte-wise order of their names, without the names, then the text body.
  // Insertion sort: stable, and without the buffer a library stable sort allocates per request
  // (a header has a few dozen fields at most).
  order.resize(fields.size());
  std::iota(order.begin(), order.end(), 0);
  for (size_t i = 1; i < order.size(); ++i) {
    const size_t moving = order[i];
    size_t at = i;
    for (; at > 0 && std::strcmp(fields.name(moving), fields.name(order[at - 1])) < 0; --at) {
      order[at] = order[at - 1];
    }
    order[at] = moving;
  }
  content.clear();
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && std::strcmp(fields.name(order[i]), fields.name(order[i - 1])) == 0) {
      continue;
    }
    content.append(fields.value(order[i]));
  }
  fields.clear();  // it refers to the header's strings

  // The body is signed where it lies, after the field values.
  const std::string& body = request.getMsgBody();
  std::string signature;
  bool signedContent = signContent(m_sessionCredentials.getSecretKey(), content, body, signature);
  if (!signedContent) {
    content.append(body);
    // The signing library's own path, which reports its failure as null.
    char* fallback = kavo_sign(content.data(), content.size(), m_sessionCredentials.getSecretKey().c_str());
    if (fallback != nullptr) {
      signature = fallback;
      kavo_mem_free(fallback);
      signedContent = true;
    }
  }
  if (content.capacity() > MAX_KEPT_CONTENT) {
    std::string().swap(content);  // one large body does not pin its memory to the thread
  }
  if (!signedContent) {
    LOG_ERROR("signature for request failed");
    return;
  }
  request.addExtField(SessionCredentials::Signature, signature);
  request.addExtField(SessionCredentials::AccessKey, m_sessionCredentials.getAccessKey());
  request.addExtField(SessionCredentials::KelChannelKey, m_sessionCredentials.getAuthChannel());
}

}  // namespace ostrevia
