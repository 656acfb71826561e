// Signs a request with the client's credentials: adds "Signature", "AccessKey" and
// "KelChannel" to its extension fields. Built on the stack for each signing from a copy
// of the credentials, so it is used by one thread and shares nothing.
#ifndef OSTREVIA_COMMON_CLIENTRPCHOOK_H_
#define OSTREVIA_COMMON_CLIENTRPCHOOK_H_

#include <string>

#include "SessionCredentials.h"
#include "common/RPCHook.h"

namespace ostrevia {

class ClientRPCHook : public RPCHook {
 public:
  explicit ClientRPCHook(const SessionCredentials& credentials) : m_sessionCredentials(credentials) {}
  ~ClientRPCHook() override = default;

  // Signs the access key, the channel and the header's declared fields (values only, in
  // byte order of their names), then the text body. remoteAddr is not used. Without a
  // signature (digest failure) the request stays unsigned and an error is logged.
  void doBeforeRequest(const std::string& remoteAddr, RemotingCommand& request) override;
  void doAfterResponse(RemotingCommand& /*request*/, RemotingCommand& /*response*/) override {}

 private:
  SessionCredentials m_sessionCredentials;
};

}  // namespace ostrevia

#endif  // OSTREVIA_COMMON_CLIENTRPCHOOK_H_
