/*
 * Defines the string constants of SessionCredentials; other files' static initialisers should not
 * read them, as initialisation order across files is not fixed.
 */
#include "SessionCredentials.h"

namespace ostrevia {

const std::string SessionCredentials::AccessKey = "AccessKey";
const std::string SessionCredentials::SecretKey = "SecretKey";
const std::string SessionCredentials::Signature = "Signature";
const std::string SessionCredentials::SignatureMethod = "SignatureMethod";
const std::string SessionCredentials::KelChannelKey = "KelChannel";

}  // namespace ostrevia
