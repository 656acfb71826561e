// The credentials a client signs its requests with: access key, secret key, and the
// channel that names the account system. Signature and signature method are carried for
// callers but not used by the signing path. A plain value: every signing works on its
// own copy, so no locking. The secret key is never written to logs.
#ifndef OSTREVIA_SESSIONCREDENTIALS_H_
#define OSTREVIA_SESSIONCREDENTIALS_H_

#include <string>

namespace ostrevia {

class SessionCredentials {
 public:
  // Names of the extension fields a signed request carries.
  static const std::string AccessKey;
  static const std::string SecretKey;
  static const std::string Signature;
  static const std::string SignatureMethod;
  static const std::string KelChannelKey;

  SessionCredentials() : m_authChannel("ZEPHYN") {}
  SessionCredentials(const std::string& accessKey, const std::string& secretKey,
                     const std::string& authChannel)
      : m_accessKey(accessKey), m_secretKey(secretKey), m_authChannel(authChannel) {}

  const std::string& getAccessKey() const { return m_accessKey; }
  void setAccessKey(const std::string& value) { m_accessKey = value; }
  const std::string& getSecretKey() const { return m_secretKey; }
  void setSecretKey(const std::string& value) { m_secretKey = value; }
  const std::string& getSignature() const { return m_signature; }
  void setSignature(const std::string& value) { m_signature = value; }
  const std::string& getSignatureMethod() const { return m_signatureMethod; }
  void setSignatureMethod(const std::string& value) { m_signatureMethod = value; }
  const std::string& getAuthChannel() const { return m_authChannel; }
  void setAuthChannel(const std::string& value) { m_authChannel = value; }

  // True when both keys are set.
  bool isValid() const { return !m_accessKey.empty() && !m_secretKey.empty(); }

 private:
  std::string m_accessKey;
  std::string m_secretKey;
  std::string m_signature;
  std::string m_signatureMethod;
  std::string m_authChannel;
};

}  // namespace ostrevia

#endif  // OSTREVIA_SESSIONCREDENTIALS_H_
