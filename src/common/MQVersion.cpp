/*
 * Defines the version number once and answers each description request with an empty string.
 */
#include "common/MQVersion.h"

namespace ostrevia {

const int MQVersion::s_CurrentVersion = 63;

std::string MQVersion::getVersionDesc(int /*value*/) { return std::string(); }

}  // namespace ostrevia
