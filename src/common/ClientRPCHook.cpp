#include "common/ClientRPCHook.h"

#include <map>

#include "common/Signature.h"
#include "log/Logging.h"
#include "protocol/CommandHeader.h"
#include "protocol/RemotingCommand.h"

namespace ostrevia {

void ClientRPCHook::doBeforeRequest(const std::string& /*remoteAddr*/, RemotingCommand& request) {
  // Byte-wise key order: "AccessKey" and "KelChannel" sort before the lower-case header
  // field names, and a header field never replaces them.
  std::map<std::string, std::string> fields;
  fields.emplace(SessionCredentials::AccessKey, m_sessionCredentials.getAccessKey());
  fields.emplace(SessionCredentials::KelChannelKey, m_sessionCredentials.getAuthChannel());
  if (CommandHeader* header = request.getCommandHeader()) {
    header->SetDeclaredFieldOfCommandHeader(fields);
  }

  std::string content;
  for (const auto& field : fields) {
    content.append(field.second);
  }
  const std::string body = request.getMsgBody();
  if (!body.empty()) {
    content.append(body);
  }

  char* signature = kavo_sign(content.data(), content.size(), m_sessionCredentials.getSecretKey().c_str());
  if (signature == nullptr) {
    LOG_ERROR("signature for request failed");
    return;
  }
  request.addExtField(SessionCredentials::Signature, signature);
  request.addExtField(SessionCredentials::AccessKey, m_sessionCredentials.getAccessKey());
  request.addExtField(SessionCredentials::KelChannelKey, m_sessionCredentials.getAuthChannel());
  kavo_mem_free(signature);
}

}  // namespace ostrevia
