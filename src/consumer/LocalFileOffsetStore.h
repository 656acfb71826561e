// The offset store of broadcasting consumers: every consumer keeps its own offsets in
// $HOME/.ostrevia_offsets/<local address>@<instance name>/<group>/offsets.Json, a text
// archive of a map from each queue's styled JSON to its offset. persistAll writes the whole
// file: the new content goes to "offsets.Json.bak", is flushed to disk, and is renamed over
// the old file, so a crash leaves either the old or the new file, never a torn one.
// Threads: those of OffsetStore. m_fileLock serialises persistAll, so a later persist never
// lands before an earlier; the map is copied under m_lock and written without it, so offset
// updates never wait for the disk. Locks: docs/THREADS.md, "Push consumer".
#ifndef OSTREVIA_CONSUMER_LOCALFILEOFFSETSTORE_H_
#define OSTREVIA_CONSUMER_LOCALFILEOFFSETSTORE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "consumer/OffsetStore.h"

namespace ostrevia {

class LocalFileOffsetStore : public OffsetStore {
 public:
  // Finds the consumer registered under groupName for its instance name and creates the
  // directory; raises MQClientException when it cannot. Without a registered consumer
  // both paths stay empty (load finds nothing, persistAll raises).
  LocalFileOffsetStore(const std::string& groupName, MQClientFactory* factory);
  ~LocalFileOffsetStore() override;

  // Reads the file into the table. A missing file is a first start (warning); an empty or
  // unreadable one raises MQClientException.
  void load() override;
  // READ_STORE reads the file and takes mq's entry only: OFFSET_NOT_FOUND when the file has
  // none, OFFSET_READ_FAILED when the file cannot be read.
  int64_t readOffset(const MQMessageQueue& mq, ReadOffsetType type,
                     const SessionCredentials& session_credentials) override;
  // Nothing: broadcasting persists the whole file.
  void persist(const MQMessageQueue& mq, const SessionCredentials& session_credentials) override;
  // Writes exactly the queues of mqs (an absent entry as 0, also stored in memory); raises
  // MQClientException when the file cannot be written.
  void persistAll(const std::vector<MQMessageQueue>& mqs) override;
  // Nothing: the next persistAll leaves out the queues no longer passed in.
  void removeOffset(const MQMessageQueue& mq) override;

  const std::string& getStoreDir() const { return m_storeDir; }
  const std::string& getOffsetFile() const { return m_offsetFile; }

  // One path component made of a group or instance name: "/" and "\" become "_" and every
  // ".." becomes "__", so no name can lead outside the offsets directory.
  static std::string sanitizePathComponent(const std::string& name);
  // The file's key of a queue (styled JSON with brokerName, queueId, topic) and back; a key
  // that does not parse gives queue id 0 and empty names.
  static std::string queueKey(const MQMessageQueue& mq);
  static MQMessageQueue queueFromKey(const std::string& key);

  typedef std::map<std::string, long long> FileMap;  // the archive's one object

  // False when path cannot be opened (no file); raises MQClientException with the store's
  // texts when it is empty or does not decode, also when it is over 64 MiB or declares a
  // length past its end. Public for the fuzz target of the reader.
  static bool readOffsetFile(const std::string& path, FileMap& out);

 private:
  // The offsets file, or the ".bak" file a first persist left before its rename; false when
  // neither can be read (a first start).
  bool readStoredOffsets(FileMap& out);

  std::mutex m_fileLock;     // serialises persistAll (the offset file)
  std::string m_storeDir;    // ".ostrevia_offsets/<address>@<instance>/<group>", relative to HOME
  std::string m_offsetFile;  // HOME + "/" + m_storeDir + "/offsets.Json"
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_LOCALFILEOFFSETSTORE_H_
