#include "consumer/LocalFileOffsetStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/filesystem.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>

#include "MQClientException.h"
#include "MQClientFactory.h"
#include "MQConsumer.h"
#include "common/UtilAll.h"
#include "log/Logging.h"
#include "message/MessageQueue.h"
#include "protocol/RemotingSerializable.h"

namespace ostrevia {

namespace {

const char* const EMPTY_FILE_TEXT =
    "open offset store file failed, please check whether offsets.Json is cleared by operator, if so, delete this "
    "offsets.Json file and then restart consumer";
const char* const PERSIST_FAILED_TEXT = "persistAll:open offset store file failed";

// Writes all of data to a new file at path and flushes it to the disk; false (errno set) on
// any failure.
bool writeFileDurably(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  return ::close(fd) == 0;
}

// Offsets files hold about 100 bytes per queue; anything this large is no offsets file.
const std::streamoff MAX_OFFSET_FILE_SIZE = 64 * 1024 * 1024;

// Walks the text archive of one string-to-offset map the way the archive reader will, and
// says whether every string length it declares fits in the bytes that follow. The reader
// allocates a declared length before reading it, so a damaged file naming a length of
// gigabytes would make it allocate gigabytes; such a file is refused here instead.
class OffsetArchiveScan {
 public:
  explicit OffsetArchiveScan(const std::string& text) : m_text(text) {}

  // Class infos (tracking, version) and the item version are 0 in every file the writer
  // makes; other values would make the reader take a different path than this walk.
  bool sound() {
    unsigned long long libraryVersion = 0, count = 0;
    if (!string() || !number(libraryVersion)) return false;
    if (!zero() || !zero()) return false;  // the map's class info
    if (!number(count)) return false;
    if (libraryVersion > 3 && !zero()) return false;  // item version
    if (count > 0 && (!zero() || !zero())) return false;  // the pair's class info
    for (unsigned long long i = 0; i < count; ++i) {
      long long offset = 0;
      if (!string() || !signedNumber(offset)) return false;
    }
    return true;
  }

 private:
  void skipSpace() {
    while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
  }
  bool number(unsigned long long& out) {
    skipSpace();
    const size_t start = m_pos;
    out = 0;
    while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
      if (out > (ULLONG_MAX - 9) / 10) return false;
      out = out * 10 + static_cast<unsigned long long>(m_text[m_pos++] - '0');
    }
    return m_pos > start;
  }
  bool zero() {
    unsigned long long value = 1;
    return number(value) && value == 0;
  }
  bool signedNumber(long long& out) {
    skipSpace();
    const bool negative = m_pos < m_text.size() && m_text[m_pos] == '-';
    if (negative) ++m_pos;
    unsigned long long magnitude = 0;
    if (!number(magnitude) || magnitude > static_cast<unsigned long long>(LLONG_MAX)) return false;
    out = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
  }
  // A length, one separating character, then that many bytes.
  bool string() {
    unsigned long long length = 0;
    if (!number(length) || m_pos >= m_text.size()) return false;
    ++m_pos;
    if (length > m_text.size() - m_pos) return false;
    m_pos += static_cast<size_t>(length);
    return true;
  }

  const std::string& m_text;
  size_t m_pos = 0;
};

// Makes a rename inside dir durable.
void syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    LOG_WARN("open offset store dir:%s for sync failed: %s", dir.c_str(), std::strerror(errno));
    return;
  }
  if (::fsync(fd) != 0) {
    LOG_WARN("sync offset store dir:%s failed: %s", dir.c_str(), std::strerror(errno));
  }
  ::close(fd);
}

}  // namespace

LocalFileOffsetStore::LocalFileOffsetStore(const std::string& groupName, MQClientFactory* factory)
    : OffsetStore(groupName, factory) {
  MQConsumer* consumer = m_clientFactory != nullptr ? m_clientFactory->selectConsumer(groupName) : nullptr;
  if (consumer == nullptr) {
    LOG_WARN("no consumer registered under group %s: the local offset store has no file", groupName.c_str());
    return;
  }
  LOG_INFO("new LocalFileOffsetStore");
  // Names come from the application: they must stay single components below the offsets dir.
  m_storeDir = ".ostrevia_offsets/" +
               sanitizePathComponent(UtilAll::getLocalAddress() + "@" + consumer->getInstanceName()) + "/" +
               sanitizePathComponent(groupName);
  const std::string dir = UtilAll::getHomeDirectory() + "/" + m_storeDir;
  m_offsetFile = dir + "/offsets.Json";

  boost::system::error_code ec;
  const bool exists = boost::filesystem::is_directory(dir, ec);
  if (!exists) {
    ec.clear();
    boost::filesystem::create_directories(dir, ec);
    if (ec || !boost::filesystem::is_directory(dir)) {
      LOG_ERROR("create offset store dir:%s error", dir.c_str());
      THROW_MQEXCEPTION(MQClientException, "create offset store dir fail: " + dir, -1);
    }
  }
}

LocalFileOffsetStore::~LocalFileOffsetStore() {}

std::string LocalFileOffsetStore::sanitizePathComponent(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    out.push_back((c == '/' || c == '\\' || c == '\0') ? '_' : c);
  }
  std::string::size_type pos;
  while ((pos = out.find("..")) != std::string::npos) {
    out.replace(pos, 2, "__");
  }
  return out;
}

std::string LocalFileOffsetStore::queueKey(const MQMessageQueue& mq) {
  return RemotingSerializable::toStyledString(MessageQueue(mq.getTopic(), mq.getBrokerName(), mq.getQueueId()).toJson());
}

MQMessageQueue LocalFileOffsetStore::queueFromKey(const std::string& key) {
  Json::Value root;
  std::string errors;
  if (!RemotingSerializable::parseJson(key.data(), key.size(), root, errors) || !root.isObject()) {
    return MQMessageQueue("", "", 0);
  }
  // The file may have been edited: members of the wrong type read as empty.
  return MQMessageQueue(RemotingSerializable::getString(root, "topic"),
                        RemotingSerializable::getString(root, "brokerName"),
                        RemotingSerializable::getInt(root, "queueId"));
}

bool LocalFileOffsetStore::readOffsetFile(const std::string& path, FileMap& out) {
  std::ifstream in(path.c_str(), std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) {
      return false;
    }
    // There is a file, but it cannot be read: starting as if it were the first time would
    // skip whatever it remembers.
    LOG_ERROR(
        "open offset store file failed, please check whether file:%s is deleted by operator and then restart consumer",
        path.c_str());
    THROW_MQEXCEPTION(MQClientException,
                      "open offset store file failed, please check directory:%s is deleted by operator or "
                      "offset.Json file is cleared by operator, and then restart consumer",
                      -1);
  }
  if (in.peek() == std::ifstream::traits_type::eof()) {
    LOG_ERROR(
        "open offset store file failed, please check whether file: %s is cleared by operator, if so, delete this "
        "offsets.Json file and then restart consumer",
        path.c_str());
    THROW_MQEXCEPTION(MQClientException, EMPTY_FILE_TEXT, -1);
  }
  FileMap entries;
  try {
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0 || size > MAX_OFFSET_FILE_SIZE) {
      throw std::length_error("offsets file too large");
    }
    std::string text(static_cast<size_t>(size), '\0');
    if (!in.read(&text[0], size)) {
      throw std::runtime_error("offsets file not read");
    }
    if (!OffsetArchiveScan(text).sound()) {
      throw std::runtime_error("offsets file damaged");
    }
    std::istringstream archived(text);
    boost::archive::text_iarchive archive(archived);
    archive >> entries;
  } catch (...) {
    LOG_ERROR(
        "load offset store file failed, please check whether file: %s is cleared by operator, if so, delete this "
        "offsets.Json file and then restart consumer",
        path.c_str());
    THROW_MQEXCEPTION(MQClientException,
                      "load offset store file: " + path +
                          " failed, please check whether offsets.Json is cleared by operator, if so, delete this "
                          "offsets.Json file and then restart consumer",
                      -1);
  }
  out.swap(entries);
  return true;
}

bool LocalFileOffsetStore::readStoredOffsets(FileMap& out) {
  if (m_offsetFile.empty()) {
    return false;
  }
  if (readOffsetFile(m_offsetFile, out)) {
    return true;
  }
  // A ".bak" without the file is a first persist stopped before its rename: it was flushed
  // before the rename, so when it decodes it is the newest state there is.
  const std::string backup = m_offsetFile + ".bak";
  try {
    if (readOffsetFile(backup, out)) {
      LOG_WARN("offsets.Json file not exist, offsets read from %s", backup.c_str());
      return true;
    }
  } catch (const MQException& e) {
    LOG_WARN("%s not usable: %s", backup.c_str(), e.what());
  }
  return false;
}

void LocalFileOffsetStore::load() {
  FileMap entries;
  if (!readStoredOffsets(entries)) {
    LOG_WARN("offsets.Json file not exist, maybe this is the first time consumation");
    return;
  }
  for (const auto& entry : entries) {
    updateOffset(queueFromKey(entry.first), entry.second);
  }
}

int64_t LocalFileOffsetStore::readOffset(const MQMessageQueue& mq, ReadOffsetType type,
                                         const SessionCredentials& /*session_credentials*/) {
  int64_t offset = 0;
  if (answeredFromMemory(mq, type, offset)) {
    return offset;
  }
  FileMap entries;
  try {
    readStoredOffsets(entries);
  } catch (const MQException& e) {
    // A file that cannot be read is no "first start": the caller must not pick a start offset.
    LOG_ERROR("catch exception when load local file: %s", e.what());
    noteReadFailure(mq, e.GetError(), e.what());
    return OFFSET_READ_FAILED;
  }
  clearReadFailure(mq);
  // Only this queue's entry: the file must not roll back other queues' newer offsets.
  // Keys are compared as queues, since another writer may have spaced them differently.
  bool found = false;
  for (const auto& entry : entries) {
    if (queueFromKey(entry.first) == mq) {
      found = true;
      offset = entry.second;
    }
  }
  if (found) {
    updateOffset(mq, offset);
    return offset;
  }
  LOG_ERROR("can not readOffset from offsetStore.json, maybe first time consumation");
  return OFFSET_NOT_FOUND;
}

void LocalFileOffsetStore::persist(const MQMessageQueue& /*mq*/, const SessionCredentials& /*session_credentials*/) {}

void LocalFileOffsetStore::removeOffset(const MQMessageQueue& /*mq*/) {}

void LocalFileOffsetStore::persistAll(const std::vector<MQMessageQueue>& mqs) {
  std::lock_guard<std::mutex> fileLock(m_fileLock);
  if (m_offsetFile.empty()) {
    // Without a path the file would land in the working directory.
    LOG_ERROR("open offset store file:%s failed", m_offsetFile.c_str());
    THROW_MQEXCEPTION(MQClientException, PERSIST_FAILED_TEXT, -1);
  }

  FileMap entries;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const MQMessageQueue& mq : mqs) {
      entries[queueKey(mq)] = m_offsetTable[mq];
    }
  }

  std::ostringstream text;
  try {
    boost::archive::text_oarchive archive(text);
    archive << entries;
  } catch (...) {
    LOG_ERROR("persist offset store file:%s failed", m_offsetFile.c_str());
    THROW_MQEXCEPTION(MQClientException, PERSIST_FAILED_TEXT, -1);
  }

  // Flushed before the rename: a crash leaves the old file or the new one, never a torn one.
  const std::string backup = m_offsetFile + ".bak";
  if (!writeFileDurably(backup, text.str())) {
    LOG_ERROR("persist offset store file:%s failed: %s", m_offsetFile.c_str(), std::strerror(errno));
    THROW_MQEXCEPTION(MQClientException, PERSIST_FAILED_TEXT, -1);
  }
  if (!UtilAll::ReplaceFile(backup, m_offsetFile)) {
    LOG_ERROR("replace offset store file:%s failed: %s", m_offsetFile.c_str(), std::strerror(errno));
    THROW_MQEXCEPTION(MQClientException, "persistAll:replace offset store file failed", -1);
  }
  syncDirectory(m_offsetFile.substr(0, m_offsetFile.rfind('/')));
}

}  // namespace ostrevia
