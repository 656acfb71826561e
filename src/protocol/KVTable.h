// Result type of the key-value calls to name servers; those calls always hand back an
// empty table, and it is never sent, so encoding it produces nothing.
#ifndef OSTREVIA_PROTOCOL_KVTABLE_H_
#define OSTREVIA_PROTOCOL_KVTABLE_H_

#include <map>
#include <string>

#include "protocol/RemotingSerializable.h"

namespace ostrevia {

class KVTable : public RemotingSerializable {
 public:
  ~KVTable() override = default;

  void Encode(std::string& /*outData*/) override {}

  const std::map<std::string, std::string>& getTable() const { return m_table; }
  void setTable(const std::map<std::string, std::string>& table) { m_table = table; }

 private:
  std::map<std::string, std::string> m_table;
};

}  // namespace ostrevia

#endif  // OSTREVIA_PROTOCOL_KVTABLE_H_
