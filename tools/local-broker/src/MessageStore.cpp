/*
 * Holds messages as encoded records in bounded per-queue deques, and once open has set a directory
 * it also mirrors them to a commit log. append takes the next queue offset and the current log
 * position, encodes both into the record with writeRecord, writes it to the log and passes it to
 * index, which drops the oldest records over the limits. open rebuilds the same queues by running
 * the log through readRecord and index, so it has to come before the first append. Lookups turn a
 * queue offset into a deque position by subtracting the queue's base. Topic settings and consumer
 * offsets live in JSON files that are rewritten whole.
 */
#include "MessageStore.h"

#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Command.h"

namespace ostrevia {
namespace localbroker {

namespace {

// Clients skip this field; any constant marks a record written by this store.
constexpr std::int32_t RECORD_MAGIC = 0x0571EE7A;
// Twelve 4-byte and five 8-byte fields, 48 + 40 bytes, ending with the body length, so this is
// also the index of the first body byte.
constexpr std::size_t RECORD_FIXED_SIZE = 88;
// Records scanned past the last match before a pull answers with what it has.
constexpr std::int64_t MAX_SCAN = 4096;
// A pull answer carries at most this many body bytes (always at least one record).
constexpr std::size_t MAX_PULL_BYTES = 4u << 20;

// Builds the path one part at a time: "a/b" tries "a/" and then "a/b/". A directory that already
// exists is accepted, so reopening the same data directory works. Empty parts from doubled slashes
// are skipped, and an empty dir creates nothing.
void makeDirectories(const std::string& dir) {
  std::string path;
  std::stringstream parts(dir);
  std::string part;
  if (!dir.empty() && dir[0] == '/') path = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    path += part + "/";
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot create directory " + path + ": " + std::strerror(errno));
    }
  }
}

// A file that cannot be opened reads as empty text, which is how a new data directory starts with
// no topics, offsets or log.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes next to the target and renames over it, so a reader finds either the old text or the new
// one. The inner block closes the stream, and with it flushes the text, before the rename. When
// the stream reports an error the old file stays in place.
void writeFileAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return;
  }
  std::rename(tmp.c_str(), path.c_str());
}

// Empty or malformed text gives a null value. Looking up a member of it gives null again, so the
// loading loops in open run zero times.
Json::Value parseJson(const std::string& text) {
  Json::Value root;
  if (text.empty()) return root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return Json::Value();
  return root;
}

std::string compact(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, v);
}

}  // namespace

// The field order is fixed by the byte positions that readRecord and damage use, such as 20 for
// the queue offset, 36 for sysFlag and 84 for the body length. Moving or resizing a field means
// changing all three.
std::string writeRecord(const RecordInput& in, std::int64_t queueOffset, std::int64_t commitLogOffset,
                        std::int64_t storeTimestamp, std::uint32_t storeIp, std::uint16_t storePort) {
  // Body, one length byte, topic, two length bytes, properties. A 5-byte body, a 1-byte topic and
  // no properties give 88 + 5 + 1 + 1 + 2 + 0 = 97.
  const std::size_t size = RECORD_FIXED_SIZE + in.body.size() + 1 + in.topic.size() + 2 + in.properties.size();
  std::string r;
  r.reserve(size);
  putInt32(r, static_cast<std::int32_t>(size));
  putInt32(r, RECORD_MAGIC);
  putInt32(r, static_cast<std::int32_t>(
                  ::crc32(0L, reinterpret_cast<const Bytef*>(in.body.data()), static_cast<uInt>(in.body.size()))));
  putInt32(r, in.queueId);
  putInt32(r, in.flag);
  putInt64(r, queueOffset);
  putInt64(r, commitLogOffset);
  putInt32(r, in.sysFlag);
  putInt64(r, in.bornTimestamp);
  putInt32(r, static_cast<std::int32_t>(in.bornIp));
  putInt32(r, in.bornPort);
  putInt64(r, storeTimestamp);
  putInt32(r, static_cast<std::int32_t>(storeIp));
  putInt32(r, storePort);
  putInt32(r, in.reconsumeTimes);
  putInt64(r, in.preparedTransactionOffset);
  putInt32(r, static_cast<std::int32_t>(in.body.size()));
  r += in.body;
  // The topic length has one byte and is read back unsigned, so a topic must fit in 255 bytes; the
  // properties length below has two bytes, for up to 65535.
  r.push_back(static_cast<char>(in.topic.size()));
  r += in.topic;
  putInt16(r, static_cast<std::int16_t>(in.properties.size()));
  r += in.properties;
  return r;
}

// Each length is checked against what is left before it is used, and the last one must end exactly
// at the end of the bytes. The CRC and the magic number are not compared.
std::optional<StoredMessage> readRecord(const std::string& bytes) {
  if (bytes.size() < RECORD_FIXED_SIZE) return std::nullopt;
  const char* p = bytes.data();
  const auto size = static_cast<std::size_t>(getInt32(p));
  // Later checks rely on this equality: size is now known to be at least 88, so the subtraction in
  // the body check cannot wrap.
  if (size != bytes.size()) return std::nullopt;
  StoredMessage m;
  m.queueId = getInt32(p + 12);
  m.flag = getInt32(p + 16);
  m.queueOffset = getInt64(p + 20);
  m.commitLogOffset = getInt64(p + 28);
  m.sysFlag = getInt32(p + 36);
  m.bornTimestamp = getInt64(p + 40);
  m.storeTimestamp = getInt64(p + 56);
  const auto storeIp = static_cast<std::uint32_t>(getInt32(p + 64));
  const auto storePort = static_cast<std::uint16_t>(getInt32(p + 68));
  m.reconsumeTimes = getInt32(p + 72);
  const auto bodyLength = static_cast<std::size_t>(getInt32(p + 84));
  std::size_t at = RECORD_FIXED_SIZE;
  // A negative length becomes a huge unsigned value in the cast and is refused here too.
  if (bodyLength > size - at) return std::nullopt;
  m.body = bytes.substr(at, bodyLength);
  at += bodyLength;
  if (at + 1 > size) return std::nullopt;
  const auto topicLength = static_cast<unsigned char>(bytes[at]);
  at += 1;
  // The 2 covers the properties length, which is read right after the topic.
  if (at + topicLength + 2 > size) return std::nullopt;
  m.topic = bytes.substr(at, topicLength);
  at += topicLength;
  const auto propertiesLength = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                                           static_cast<unsigned char>(bytes[at + 1]));
  at += 2;
  if (at + propertiesLength != size) return std::nullopt;
  m.properties = bytes.substr(at, propertiesLength);
  m.offsetMsgId = offsetMessageId(storeIp, storePort, m.commitLogOffset);
  m.record = bytes;
  return m;
}

// Encodes 4 + 4 + 8 bytes and writes each as two digits, high half first. A commit-log offset of
// 97 ends the id with 0000000000000061.
std::string offsetMessageId(std::uint32_t storeIp, std::uint16_t storePort, std::int64_t commitLogOffset) {
  std::string raw;
  putInt32(raw, static_cast<std::int32_t>(storeIp));
  putInt32(raw, storePort);
  putInt64(raw, commitLogOffset);
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  // unsigned char keeps bytes of 0x80 and above positive, so both digit indexes stay within 0 to
  // 15.
  for (unsigned char c : raw) {
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 0xF]);
  }
  return text;
}

// The last pair may lack its closing 0x02. A piece without 0x01 is skipped, a repeated key keeps
// its last value, and a value may itself contain 0x01 because only the first one separates.
std::map<std::string, std::string> parseProperties(const std::string& properties) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at < properties.size()) {
    std::size_t end = properties.find('\x02', at);
    if (end == std::string::npos) end = properties.size();
    const std::string pair = properties.substr(at, end - at);
    const std::size_t sep = pair.find('\x01');
    if (sep != std::string::npos) out[pair.substr(0, sep)] = pair.substr(sep + 1);
    at = end + 1;
  }
  return out;
}

// A missing key and a key with an empty value both give an empty string.
std::string propertyOf(const std::string& properties, const std::string& key) {
  auto all = parseProperties(properties);
  auto it = all.find(key);
  return it == all.end() ? std::string() : it->second;
}

// Pairs come out in key order with 0x02 after the last one too, so parsing properties and writing
// them back can change their order.
std::string writeProperties(const std::map<std::string, std::string>& properties) {
  std::string out;
  for (const auto& kv : properties) {
    out += kv.first;
    out.push_back('\x01');
    out += kv.second;
    out.push_back('\x02');
  }
  return out;
}

// At least one message per queue is kept whatever limits are given, matching the loop in index
// that does not drop the newest record.
MessageStore::MessageStore(std::size_t maxMessagesPerQueue, std::size_t maxBytesPerQueue)
    : m_maxMessages(std::max<std::size_t>(1, maxMessagesPerQueue)), m_maxBytes(maxBytesPerQueue) {}

MessageStore::~MessageStore() {
  if (m_commitLog) std::fclose(m_commitLog);
}

void MessageStore::open(const std::string& dir) {
  makeDirectories(dir);
  // From here on saveTopics and saveOffsets write files; with an empty m_dir they return at once
  // and the store stays in memory.
  m_dir = dir;

  const Json::Value topics = parseJson(readFile(dir + "/topics.json"));
  for (const auto& t : topics["topics"]) {
    TopicConfig c;
    c.name = t["name"].asString();
    c.readQueueNums = t["readQueueNums"].asInt();
    c.writeQueueNums = t["writeQueueNums"].asInt();
    c.perm = t["perm"].asInt();
    if (!c.name.empty()) m_topics[c.name] = c;
  }
  const Json::Value offsets = parseJson(readFile(dir + "/offsets.json"));
  for (const auto& o : offsets["offsets"]) {
    m_offsets[OffsetKey(o["group"].asString(), o["topic"].asString(), o["queueId"].asInt())] =
        o["offset"].asInt64();
  }

  // Replays the commit log; a torn last record (a write cut short) is cut off.
  const std::string path = dir + "/commitlog";
  const std::string log = readFile(path);
  std::size_t at = 0;
  while (at + 4 <= log.size()) {
    // Going through the 32-bit unsigned type turns a negative size into a value of at most 4 GiB,
    // so at + size does not wrap on a 64-bit size_t and the check below refuses it.
    const auto size = static_cast<std::size_t>(static_cast<std::uint32_t>(getInt32(log.data() + at)));
    if (size < RECORD_FIXED_SIZE || at + size > log.size()) break;
    auto parsed = readRecord(log.substr(at, size));
    // Replay ends at the first record that does not parse, because the start of the next one is
    // known only from this one's size. Everything from here on is cut off below.
    if (!parsed) break;
    auto record = std::make_shared<StoredRecord>();
    record->bytes = std::move(parsed->record);
    record->topic = parsed->topic;
    record->queueId = parsed->queueId;
    record->queueOffset = parsed->queueOffset;
    record->commitLogOffset = parsed->commitLogOffset;
    record->storeTimestamp = parsed->storeTimestamp;
    record->tags = propertyOf(parsed->properties, "TAGS");
    // Applies the queue limits during replay as well, so the oldest records of a long log are
    // dropped from memory again while their bytes stay in the file.
    index(record);
    // Carries the newest store time over a restart, so append keeps times rising even if the clock
    // now reads earlier.
    m_lastStoreTimestamp = std::max(m_lastStoreTimestamp, record->storeTimestamp);
    at += size;
  }
  if (at != log.size()) ::truncate(path.c_str(), static_cast<off_t>(at));
  // The next record's commit-log offset has to equal its byte position in the file, so counting
  // resumes at the end of the last whole record.
  m_commitLogOffset = static_cast<std::int64_t>(at);
  m_commitLog = std::fopen(path.c_str(), "ab");
  if (!m_commitLog) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
}

// The pointer refers to the map's own entry: adding other topics leaves it valid, and putTopic
// with the same name changes what it points to.
const TopicConfig* MessageStore::topic(const std::string& name) const {
  auto it = m_topics.find(name);
  return it == m_topics.end() ? nullptr : &it->second;
}

void MessageStore::putTopic(const TopicConfig& config) {
  m_topics[config.name] = config;
  saveTopics();
}

std::vector<std::string> MessageStore::topicNames() const {
  std::vector<std::string> names;
  for (const auto& kv : m_topics) names.push_back(kv.first);
  return names;
}

// Files one record under its queue and its commit-log offset, then drops from the front until the
// queue meets both limits. Records must arrive in queue-offset order without gaps, since a
// record's position in the deque stands for its offset.
void MessageStore::index(const std::shared_ptr<StoredRecord>& record) {
  Queue& q = m_queues[QueueKey(record->topic, record->queueId)];
  // The first record sets the base, so a log whose first record for this queue has offset 7 gives
  // a queue starting at 7.
  if (q.records.empty()) q.base = record->queueOffset - static_cast<std::int64_t>(q.records.size());
  q.records.push_back(record);
  q.bytes += record->bytes.size();
  m_byCommitLogOffset[record->commitLogOffset] = record;
  // With a limit of 3, a fourth record at offset 3 removes offset 0 and moves base from 0 to 1;
  // maxOffset is then 1 + 3 = 4, so offsets are not reused. A single record over the byte limit
  // stays until the next one arrives.
  while (q.records.size() > 1 && (q.records.size() > m_maxMessages || q.bytes > m_maxBytes)) {
    q.bytes -= q.records.front()->bytes.size();
    m_byCommitLogOffset.erase(q.records.front()->commitLogOffset);
    q.records.pop_front();
    ++q.base;
  }
}

std::shared_ptr<const StoredRecord> MessageStore::append(const RecordInput& in, std::uint32_t storeIp,
                                                         std::uint16_t storePort, std::int64_t now) {
  // Store times never go backwards within a store, so offset search by time stays monotonic.
  m_lastStoreTimestamp = std::max(m_lastStoreTimestamp, now);
  // Must be read before index adds the record; a queue not seen before starts at 0.
  const std::int64_t queueOffset = maxOffset(in.topic, in.queueId);
  auto record = std::make_shared<StoredRecord>();
  record->bytes = writeRecord(in, queueOffset, m_commitLogOffset, m_lastStoreTimestamp, storeIp, storePort);
  record->topic = in.topic;
  record->queueId = in.queueId;
  record->queueOffset = queueOffset;
  record->commitLogOffset = m_commitLogOffset;
  record->storeTimestamp = m_lastStoreTimestamp;
  record->tags = propertyOf(in.properties, "TAGS");
  // Moves on by the full record size even without a log file, which keeps commit-log offsets
  // unique in memory too. After a first record of 97 bytes the next one gets offset 97.
  m_commitLogOffset += static_cast<std::int64_t>(record->bytes.size());
  if (m_commitLog) {
    std::fwrite(record->bytes.data(), 1, record->bytes.size(), m_commitLog);
    // Hands the bytes over from the stdio buffer, so reading the file afterwards finds this record
    // without waiting for the store to close.
    std::fflush(m_commitLog);
  }
  index(record);
  return record;
}

// Finds a record only by the exact offset of its first byte, and only while its queue still keeps
// it.
std::shared_ptr<const StoredRecord> MessageStore::byCommitLogOffset(std::int64_t offset) const {
  auto it = m_byCommitLogOffset.find(offset);
  return it == m_byCommitLogOffset.end() ? nullptr : it->second;
}

// Returns false for an unknown queue, an offset no longer or not yet kept, or an empty body that
// was to be made uninflatable. Only memory changes: opening the directory again loads the record
// as first written.
bool MessageStore::damage(const std::string& topic, int queueId, std::int64_t queueOffset, RecordDamage damage) {
  auto it = m_queues.find(QueueKey(topic, queueId));
  if (it == m_queues.end()) return false;
  Queue& q = it->second;
  if (queueOffset < q.base || queueOffset >= q.base + static_cast<std::int64_t>(q.records.size())) return false;
  auto& slot = q.records[static_cast<std::size_t>(queueOffset - q.base)];
  // Works on a copy because records are shared, and holders of the old pointer keep the intact
  // bytes.
  auto spoiled = std::make_shared<StoredRecord>(*slot);
  std::string& r = spoiled->bytes;
  const char* p = r.data();
  switch (damage) {
    // The header then claims one byte less than the record has, such as 96 for 97, so a reader
    // stepping through a pull body by size lands one byte early.
    case RecordDamage::kStoreSizeShort: {
      std::string size;
      putInt32(size, getInt32(p) - 1);
      r.replace(0, 4, size);
      break;
    }
    case RecordDamage::kUninflatableBody: {
      if (getInt32(p + 84) <= 0) return false;
      std::string sysFlag;
      putInt32(sysFlag, getInt32(p + 36) | 0x1);  // compressed
      r.replace(36, 4, sysFlag);
      // A zlib stream cannot begin with a zero byte, so inflating fails at once. The lengths are
      // untouched, so the record can still be split into its fields.
      r[RECORD_FIXED_SIZE] = '\0';
      break;
    }
  }
  // Both places must hold the same copy, or a pull and a lookup by commit-log offset would return
  // different bytes. The record's length is unchanged, so the queue's byte count still fits.
  m_byCommitLogOffset[spoiled->commitLogOffset] = spoiled;
  slot = spoiled;
  return true;
}

const MessageStore::Queue* MessageStore::queue(const std::string& topic, int queueId) const {
  auto it = m_queues.find(QueueKey(topic, queueId));
  return it == m_queues.end() ? nullptr : &it->second;
}

std::int64_t MessageStore::minOffset(const std::string& topic, int queueId) const {
  const Queue* q = queue(topic, queueId);
  return q ? q->base : 0;
}

// The offset the next append will get, one past the newest record. An unknown queue gives 0 here
// and in minOffset, which read treats as empty.
std::int64_t MessageStore::maxOffset(const std::string& topic, int queueId) const {
  const Queue* q = queue(topic, queueId);
  return q ? q->base + static_cast<std::int64_t>(q->records.size()) : 0;
}

std::optional<std::int64_t> MessageStore::earliestStoreTime(const std::string& topic, int queueId) const {
  const Queue* q = queue(topic, queueId);
  if (!q || q->records.empty()) return std::nullopt;
  return q->records.front()->storeTimestamp;
}

// The binary search needs store times in rising order, which append ensures. With base 5 and times
// 100, 200, 200, a timestamp of 150 or 200 gives 6 and 300 gives 8, the end of the queue.
std::int64_t MessageStore::searchOffset(const std::string& topic, int queueId, std::int64_t timestamp) const {
  const Queue* q = queue(topic, queueId);
  if (!q) return 0;
  auto it = std::lower_bound(q->records.begin(), q->records.end(), timestamp,
                             [](const std::shared_ptr<const StoredRecord>& r, std::int64_t t) {
                               return r->storeTimestamp < t;
                             });
  return q->base + static_cast<std::int64_t>(it - q->records.begin());
}

// Copies the pointers, so the caller's list stays valid when later appends drop records from the
// queue.
std::vector<std::shared_ptr<const StoredRecord>> MessageStore::records(const std::string& topic,
                                                                       int queueId) const {
  const Queue* q = queue(topic, queueId);
  if (!q) return {};
  return std::vector<std::shared_ptr<const StoredRecord>>(q->records.begin(), q->records.end());
}

// Settles offsets outside the kept range first, then collects matching records from offset on.
// nextBeginOffset is where the caller should go on: the nearest valid offset for an illegal one,
// otherwise the first record not yet looked at.
PullOutcome MessageStore::read(const std::string& topic, int queueId, std::int64_t offset, int maxCount,
                               const std::set<std::string>& tags) const {
  PullOutcome out;
  out.minOffset = minOffset(topic, queueId);
  out.maxOffset = maxOffset(topic, queueId);
  if (offset < out.minOffset) {
    out.status = PullStatus::kOffsetIllegal;
    out.nextBeginOffset = out.minOffset;
    return out;
  }
  if (offset > out.maxOffset) {
    out.status = PullStatus::kOffsetIllegal;
    out.nextBeginOffset = out.maxOffset;
    return out;
  }
  // The end of the queue is a legal position with nothing to read yet, and so is offset 0 of an
  // unknown queue. Past this check the offset is below maxOffset, so the queue exists and q is not
  // null.
  if (offset == out.maxOffset) {
    out.status = PullStatus::kNoNewMessage;
    out.nextBeginOffset = offset;
    return out;
  }
  const Queue* q = queue(topic, queueId);
  std::int64_t at = offset;
  std::int64_t scannedSinceMatch = 0;
  // With tags {A} and records A, B, A at offsets 10 to 12, a maxCount of 2 returns two records and
  // next offset 13, while a maxCount of 1 stops at 11.
  while (at < out.maxOffset && out.count < maxCount && scannedSinceMatch < MAX_SCAN) {
    const auto& record = q->records[static_cast<std::size_t>(at - q->base)];
    if (tags.empty() || tags.count(record->tags) != 0) {
      // Leaves at on the record that did not fit, so the next pull starts with it. The count check
      // lets a first record through whatever its size.
      if (out.count > 0 && out.body.size() + record->bytes.size() > MAX_PULL_BYTES) break;
      out.body += record->bytes;
      ++out.count;
      scannedSinceMatch = 0;
    } else {
      ++scannedSinceMatch;
    }
    ++at;
  }
  // Moves past skipped records even when none matched: 5000 records without a match from offset 0
  // give 4096, so the next pull does not scan those again.
  out.nextBeginOffset = at;
  out.status = out.count > 0 ? PullStatus::kFound : PullStatus::kNoMatchedMessage;
  return out;
}

// nullopt tells a group that has stored no offset for the queue from one that stored 0.
std::optional<std::int64_t> MessageStore::consumerOffset(const std::string& group, const std::string& topic,
                                                         int queueId) const {
  auto it = m_offsets.find(OffsetKey(group, topic, queueId));
  if (it == m_offsets.end()) return std::nullopt;
  return it->second;
}

void MessageStore::setConsumerOffset(const std::string& group, const std::string& topic, int queueId,
                                     std::int64_t offset) {
  auto& slot = m_offsets[OffsetKey(group, topic, queueId)];
  // A new entry starts at 0, so a first offset of 5 counts as a change and rewrites the file.
  const bool changed = slot != offset;
  slot = offset;
  if (changed || m_offsets.size() == 1) saveOffsets();
}

void MessageStore::saveTopics() const {
  if (m_dir.empty()) return;
  Json::Value root(Json::objectValue);
  Json::Value list(Json::arrayValue);
  for (const auto& kv : m_topics) {
    Json::Value t(Json::objectValue);
    t["name"] = kv.second.name;
    t["readQueueNums"] = kv.second.readQueueNums;
    t["writeQueueNums"] = kv.second.writeQueueNums;
    t["perm"] = kv.second.perm;
    list.append(t);
  }
  root["topics"] = list;
  writeFileAtomically(m_dir + "/topics.json", compact(root));
}

// Writes the offsets of all groups each time, so the cost of one changed offset grows with the
// number of entries.
void MessageStore::saveOffsets() const {
  if (m_dir.empty()) return;
  Json::Value root(Json::objectValue);
  Json::Value list(Json::arrayValue);
  for (const auto& kv : m_offsets) {
    Json::Value o(Json::objectValue);
    o["group"] = std::get<0>(kv.first);
    o["topic"] = std::get<1>(kv.first);
    o["queueId"] = std::get<2>(kv.first);
    o["offset"] = Json::Int64(kv.second);
    list.append(o);
  }
  root["offsets"] = list;
  writeFileAtomically(m_dir + "/offsets.json", compact(root));
}

}  // namespace localbroker
}  // namespace ostrevia
