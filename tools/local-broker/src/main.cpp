// ostrevia-local-broker: a local name server and brokers on 127.0.0.1 for the main job, scripts
// and tests. Prints its addresses as one JSON line, then serves until SIGINT or SIGTERM.

#include <json/json.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LocalCluster.h"

using namespace ostrevia::localbroker;

namespace {

// Builds the cluster settings from the command line, starts the cluster, prints its addresses and
// then leaves the main thread in sigwait until it is told to stop. With --stdin a detached second
// thread reads commands and runs them against the same cluster, sharing only the cluster and the
// output lock with main. Faults given as options and as commands take one path: split cuts the
// text at colons, parseFault builds the fault and faultsOf picks the table. A signal, the quit
// command and the end of standard input all finish through that one sigwait, so the cluster is
// stopped in a single place.
const char* USAGE =
    "usage: ostrevia-local-broker [options]\n"
    "  --brokers N                 N brokers named broker-a, broker-b, ... (default 2)\n"
    "  --broker NAME[:PORT[:SLAVEPORT]]  one broker (repeatable; replaces --brokers); a third part\n"
    "                              adds a slave (0: ephemeral)\n"
    "  --slave                     every broker gets a slave address (broker id 1)\n"
    "  --namesrv-port PORT         name server port (default 0: ephemeral)\n"
    "  --address-service[=PORT]    serve the name server list over HTTP\n"
    "  --access-key K --secret-key S  verify every request's signature\n"
    "  --data-dir DIR              keep messages, topics and offsets across restarts\n"
    "  --topic NAME[:READ[:WRITE[:PERM]]]  create a topic on every broker at start (repeatable)\n"
    "  --max-messages-per-queue N  bound of each queue; the oldest messages are dropped\n"
    "  --max-bytes-per-queue N     the same, in bytes\n"
    "  --max-message-size N        larger bodies are refused (code 13)\n"
    "  --client-expiry-ms MS       a client silent this long leaves its groups (default 120000)\n"
    "  --lock-expiry-ms MS         a queue lock not renewed this long is free (default 60000)\n"
    "  --delay-scale X             time scale of the send-back delay levels\n"
    "  --max-reconsume-times N     send back beyond this goes to %DLQ%+group (default 16)\n"
    "  --threads N                 I/O threads (default 4)\n"
    "  --fault TARGET:CODE:KIND[:ARGS]  TARGET is namesrv or a broker name; KIND is\n"
    "                              error:CODE:REMARK, delay:MS, drop, close, garbage[:header|:random]\n"
    "                              or cut (half an answer, then close) (repeatable)\n"
    "  --read-only NAME, --write-only NAME  broker permission\n"
    "  --stdin                     read commands from standard input (--help lists them)\n"
    "  --help, -h                  this text\n";

// --help: the options, then what the executable prints and the --stdin commands.
void printHelp() {
  // Help that was asked for goes to standard output, while main writes USAGE alone to standard
  // error when an option is wrong.
  std::cout << USAGE
            << "\n"
               "On start it prints one JSON line with its addresses, then serves on 127.0.0.1\n"
               "until SIGINT or SIGTERM:\n"
               "  {\"addressService\":null,\"brokers\":[{\"master\":\"127.0.0.1:PORT\",\"name\":\"broker-a\",\n"
               "   \"slave\":null},...],\"nameServer\":\"127.0.0.1:PORT\"}\n"
               "\n"
               "Commands with --stdin, one per line, each answered with one JSON line ({\"ok\":true,...}):\n"
               "  fault TARGET:CODE:KIND[:ARGS]      fault TARGET:CODE:clear\n"
               "  fault-times N TARGET:CODE:KIND[:ARGS]  the fault for the next N requests only\n"
               "  stop BROKER|namesrv                restart BROKER|namesrv\n"
               "  perm BROKER N                      topic NAME [READ [WRITE]]\n"
               "  notify BROKER GROUP                reset BROKER GROUP TOPIC TIMESTAMP\n"
               "  running BROKER GROUP CLIENTID      consumers BROKER GROUP\n"
               "  damage BROKER TOPIC QUEUE OFFSET store-size|body  spoil one stored message\n"
               "  addresses                          quit\n"
               "CODE -1 in a fault applies to every request code without a fault of its own.\n"
               "The end of standard input stops the executable, as quit does.\n";
}

// Keeps empty parts: "a::b" gives "a", "" and "b", and empty text gives one empty part. Callers
// may therefore read parts[0] without a size check, but must check the size before they read a
// later part.
std::vector<std::string> split(const std::string& s, char sep, std::size_t maxParts = 0) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    if (maxParts && out.size() + 1 == maxParts) {
      out.push_back(s.substr(at));
      break;
    }
    const std::size_t end = s.find(sep, at);
    out.push_back(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    // After a trailing separator this equals the length of the text, where substr still works and
    // yields a last empty part: "a:" becomes "a" and "".
    at = end + 1;
  }
  return out;
}

// Reads a whole decimal number or ends the process with status 2; what names the value in the
// error message.
long number(const std::string& text, const char* what) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // strtol stops at the first character it cannot use, so "12x" leaves end at the x and is
  // refused. Empty text needs its own test, because there end already points at the terminator.
  if (text.empty() || *end != '\0') {
    std::cerr << "invalid " << what << ": " << text << "\n";
    std::exit(2);
  }
  return v;
}

// Reads a fault from parts[at] onwards, where the kind stands and its arguments follow. Both
// callers pass 2, after the target and the request code. An unknown kind or a missing argument
// gives nullopt, and the caller words the error.
std::optional<Fault> parseFault(const std::vector<std::string>& parts, std::size_t at) {
  if (at >= parts.size()) return std::nullopt;
  const std::string& kind = parts[at];
  if (kind == "error" && at + 1 < parts.size()) {
    std::string remark;
    // split has also cut the remark at its colons, so they are put back here. For
    // "broker-a:10:error:1:a:b" the code is parts[3], and parts[4] and parts[5] join to the remark
    // "a:b".
    for (std::size_t i = at + 2; i < parts.size(); ++i) remark += (i > at + 2 ? ":" : "") + parts[i];
    return Fault::errorCode(static_cast<int>(number(parts[at + 1], "fault code")), remark);
  }
  if (kind == "delay" && at + 1 < parts.size()) {
    return Fault::delay(std::chrono::milliseconds(number(parts[at + 1], "fault delay")));
  }
  if (kind == "drop") return Fault::dropResponse();
  if (kind == "close") return Fault::closeConnection();
  if (kind == "garbage") {
    if (at + 1 >= parts.size()) return Fault::garbageAnswer();
    if (parts[at + 1] == "random") return Fault::garbageAnswer(Fault::Garbage::kRandomBytes);
    if (parts[at + 1] == "header") return Fault::garbageAnswer(Fault::Garbage::kBadHeader);
    // An unknown word after garbage is refused rather than read as plain garbage, so a typing
    // error does not quietly set another fault.
    return std::nullopt;
  }
  if (kind == "cut") return Fault::cutAnswer();
  return std::nullopt;
}

// "namesrv" is tested first, so in a fault target it means the name server even if a broker was
// given that name.
FaultTable& faultsOf(LocalCluster& cluster, const std::string& target) {
  if (target == "namesrv") return cluster.nameServerFaults();
  return cluster.broker(target).faults();
}

std::mutex s_outMutex;
void printLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(s_outMutex);
  // endl also flushes, so a process reading through a pipe gets each answer at once and can wait
  // for it before it sends the next command.
  std::cout << line << std::endl;
}

// Builds one answer from the members of extra, if it is an object, plus ok and message. The
// default extra is a JSON null, which is replaced by an empty object. ok is set last and wins over
// a member of that name in extra.
std::string replyJson(bool ok, const std::string& message, const Json::Value& extra = Json::Value()) {
  Json::Value v = extra.isObject() ? extra : Json::Value(Json::objectValue);
  v["ok"] = ok;
  if (!message.empty()) v["message"] = message;
  Json::StreamWriterBuilder builder;
  // Without indentation jsoncpp writes no line breaks, which keeps to the rule of one line per
  // answer.
  builder["indentation"] = "";
  return Json::writeString(builder, v);
}

// One command line of the --stdin interface; answers one JSON line.
std::string runCommand(LocalCluster& cluster, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  // An exception thrown by a command becomes an answer with ok false and the exception's text, so
  // the loop that reads standard input goes on with the next line.
  try {
    if (verb == "fault" || verb == "fault-times") {
      // fault-times N TARGET:CODE:KIND[:ARGS]: the fault applies to the next N requests only.
      int times = 0;
      if (verb == "fault-times") {
        std::string count;
        in >> count;
        times = static_cast<int>(number(count, "fault count"));
        // Counts below 1 are refused because a times of 0 stands for the plain fault command
        // further down, which sets the fault without a count.
        if (times < 1) return replyJson(false, "fault-times N needs N of 1 or more");
      }
      std::string faultText;
      std::getline(in >> std::ws, faultText);  // a remark may hold blanks
      auto parts = split(faultText, ':');
      if (parts.size() < 3) return replyJson(false, "fault TARGET:CODE:KIND[:ARGS]");
      FaultTable& table = faultsOf(cluster, parts[0]);
      const int code = static_cast<int>(number(parts[1], "request code"));
      // clear has to be handled before parseFault, which does not know the word and would report
      // an unknown fault.
      if (parts[2] == "clear") {
        table.clear(code);
        return replyJson(true, "");
      }
      auto fault = parseFault(parts, 2);
      if (!fault) return replyJson(false, "unknown fault " + parts[2]);
      table.set(code, times > 0 ? fault->times(times) : *fault);
      return replyJson(true, "");
    }
    if (verb == "stop" || verb == "restart") {
      std::string name;
      in >> name;
      // "namesrv" names the name server here as in fault targets.
      if (name == "namesrv") {
        verb == "stop" ? cluster.stopNameServer() : cluster.restartNameServer();
      } else {
        verb == "stop" ? cluster.stopBroker(name) : cluster.restartBroker(name);
      }
      return replyJson(true, "");
    }
    if (verb == "perm") {
      std::string name;
      // Stays 6 when the line ends after the name, since an extraction that finds no more input
      // leaves its variable alone.
      int perm = 6;
      in >> name >> perm;
      cluster.broker(name).setPermission(perm);
      return replyJson(true, "");
    }
    if (verb == "topic") {
      TopicOptions t;
      in >> t.name;
      // A failed extraction leaves the stream failed, so a missing READ makes WRITE fall back too:
      // "topic T" gives 8 and 8, "topic T 4" gives 4 and 4, and "topic T 4 2" gives 4 and 2.
      if (!(in >> t.readQueueNums)) t.readQueueNums = 8;
      if (!(in >> t.writeQueueNums)) t.writeQueueNums = t.readQueueNums;
      cluster.createTopic(t);
      return replyJson(true, "");
    }
    if (verb == "notify") {
      std::string name, group;
      in >> name >> group;
      Json::Value v(Json::objectValue);
      v["reached"] = Json::UInt64(cluster.broker(name).notifyConsumerIdsChanged(group));
      return replyJson(true, "", v);
    }
    if (verb == "reset") {
      std::string name, group, topic;
      // A line without a timestamp keeps this 0.
      long long timestamp = 0;
      in >> name >> group >> topic >> timestamp;
      Json::Value v(Json::objectValue);
      v["reached"] = Json::UInt64(cluster.broker(name).resetOffset(group, topic, timestamp));
      return replyJson(true, "", v);
    }
    if (verb == "running") {
      std::string name, group, clientId;
      in >> name >> group >> clientId;
      auto reply = cluster.broker(name).consumerRunningInfo(group, clientId);
      if (!reply) return replyJson(false, "no answer from " + clientId);
      Json::Value v(Json::objectValue);
      v["code"] = reply->code;
      v["remark"] = reply->remark;
      v["body"] = reply->body;
      return replyJson(true, "", v);
    }
    if (verb == "consumers") {
      std::string name, group;
      in >> name >> group;
      Json::Value v(Json::objectValue);
      Json::Value ids(Json::arrayValue);
      for (const auto& id : cluster.broker(name).consumerIds(group)) ids.append(id);
      v["consumerIds"] = ids;
      return replyJson(true, "", v);
    }
    if (verb == "damage") {
      // store-size: one byte short, so the fields run past the record; body: no longer inflates.
      std::string name, topic, how;
      int queueId = 0;
      long long offset = 0;
      in >> name >> topic >> queueId >> offset >> how;
      // Also catches a line that is too short or has a bad queue or offset: the stream has failed
      // by then and how is still empty, so nothing is damaged on the strength of default numbers.
      if (how != "store-size" && how != "body") return replyJson(false, "damage ... store-size|body");
      const RecordDamage damage = how == "body" ? RecordDamage::kUninflatableBody : RecordDamage::kStoreSizeShort;
      if (!cluster.broker(name).damageMessage(topic, queueId, offset, damage)) {
        return replyJson(false, "no message at offset " + std::to_string(offset) + " to damage");
      }
      return replyJson(true, "");
    }
    if (verb == "addresses") return cluster.addressesJson();
    // The signal is sent to the whole process and is blocked in its threads, so the sigwait in
    // main takes it and the shutdown runs there, not on the thread that reads commands.
    if (verb == "quit") {
      ::kill(::getpid(), SIGTERM);
      return replyJson(true, "");
    }
    return replyJson(false, "unknown command " + verb);
  } catch (const std::exception& e) {
    return replyJson(false, e.what());
  }
}

}  // namespace

// Returns 2 for bad options and 1 when the start or the setup after it throws; a stop by signal
// ends with 0.
int main(int argc, char** argv) {
  LocalClusterOptions options;
  int brokerCount = 2;
  bool allSlaves = false;
  bool readStdin = false;
  // Fault texts and the broker names below are only collected while options are read, because they
  // are applied through the running cluster.
  std::vector<std::string> faults;
  std::vector<std::string> readOnly, writeOnly;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    const auto eq = arg.find('=');
    bool hasInline = false;
    // Only the first "=" separates, so a value may hold more of them: "--secret-key=a=b" gives the
    // value "a=b".
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasInline = true;
    }
    // Gives the inline value if there is one, otherwise takes the following argument and moves i
    // past it, so the loop does not read that value as an option. Call it once per option.
    auto next = [&]() -> std::string {
      if (hasInline) return value;
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n" << USAGE;
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      printHelp();
      return 0;
    } else if (arg == "--brokers") {
      brokerCount = static_cast<int>(number(next(), "broker count"));
      // The default names end in one letter from a to z, which sets the limit of 26.
      if (brokerCount < 1 || brokerCount > 26) {
        std::cerr << "--brokers takes 1 to 26\n";
        return 2;
      }
    } else if (arg == "--broker") {
      auto parts = split(next(), ':');
      BrokerOptions b;
      b.name = parts[0];
      // An empty port keeps the default, so "broker-a::0" adds a slave without choosing a port for
      // the master.
      if (parts.size() > 1 && !parts[1].empty()) b.port = static_cast<std::uint16_t>(number(parts[1], "port"));
      if (parts.size() > 2) {
        b.withSlave = true;
        b.slavePort = static_cast<std::uint16_t>(number(parts[2], "slave port"));
      }
      options.brokers.push_back(b);
    } else if (arg == "--slave") {
      allSlaves = true;
    } else if (arg == "--namesrv-port") {
      options.nameServerPort = static_cast<std::uint16_t>(number(next(), "port"));
    } else if (arg == "--address-service") {
      options.addressService = true;
      // The port is optional, so only the "=PORT" form is read; calling next() here would swallow
      // the option that follows.
      if (hasInline) options.addressServicePort = static_cast<std::uint16_t>(number(value, "port"));
    } else if (arg == "--access-key") {
      options.accessKey = next();
    } else if (arg == "--secret-key") {
      options.secretKey = next();
    } else if (arg == "--data-dir") {
      options.dataDir = next();
    } else if (arg == "--topic") {
      auto parts = split(next(), ':');
      TopicOptions t;
      t.name = parts[0];
      if (parts.size() > 1) t.readQueueNums = static_cast<int>(number(parts[1], "queue count"));
      // Without a WRITE part the write count copies the read count settled just above: "T:4" gives
      // 4 and 4.
      t.writeQueueNums = parts.size() > 2 ? static_cast<int>(number(parts[2], "queue count")) : t.readQueueNums;
      if (parts.size() > 3) t.perm = static_cast<int>(number(parts[3], "permission"));
      options.topics.push_back(t);
    } else if (arg == "--max-messages-per-queue") {
      options.maxMessagesPerQueue = static_cast<std::size_t>(number(next(), "count"));
    } else if (arg == "--max-bytes-per-queue") {
      options.maxBytesPerQueue = static_cast<std::size_t>(number(next(), "size"));
    } else if (arg == "--max-message-size") {
      options.maxMessageSize = static_cast<std::size_t>(number(next(), "size"));
    } else if (arg == "--client-expiry-ms") {
      options.clientExpiry = std::chrono::milliseconds(number(next(), "time"));
    } else if (arg == "--lock-expiry-ms") {
      options.lockExpiry = std::chrono::milliseconds(number(next(), "time"));
    } else if (arg == "--delay-scale") {
      options.delayTimeScale = std::atof(next().c_str());
    } else if (arg == "--max-reconsume-times") {
      options.maxReconsumeTimes = static_cast<int>(number(next(), "count"));
    } else if (arg == "--threads") {
      options.ioThreads = static_cast<int>(number(next(), "thread count"));
    } else if (arg == "--fault") {
      faults.push_back(next());
    } else if (arg == "--read-only") {
      readOnly.push_back(next());
    } else if (arg == "--write-only") {
      writeOnly.push_back(next());
    } else if (arg == "--stdin") {
      readStdin = true;
    } else {
      std::cerr << "unknown option " << arg << "\n" << USAGE;
      return 2;
    }
  }
  // Any --broker option makes this list non-empty, and the --brokers count is then ignored. A
  // count of 3 gives broker-a, broker-b and broker-c.
  if (options.brokers.empty()) {
    for (int i = 0; i < brokerCount; ++i) {
      options.brokers.push_back(BrokerOptions{std::string("broker-") + static_cast<char>('a' + i), 0, false, 0});
    }
  }
  if (allSlaves) {
    // Done after the loop so that --slave also reaches brokers named later on the command line;
    // slave ports already given are kept.
    for (auto& b : options.brokers) b.withSlave = true;
  }

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A shell starts background jobs with SIGINT ignored; sigwait needs it deliverable.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  // This has to come before the cluster is created. A thread that did not block these signals
  // could receive one, and the default action would end the process before cluster.stop() ran.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  LocalCluster cluster(options);
  try {
    cluster.start();
    for (const auto& faultText : faults) {
      auto parts = split(faultText, ':');
      // "broker-a:10:delay:500" gives the target broker-a, the request code 10 and a delay of 500
      // ms. clear is not accepted here, as parseFault does not know it.
      auto fault = parts.size() >= 3 ? parseFault(parts, 2) : std::nullopt;
      if (!fault) {
        std::cerr << "invalid --fault " << faultText << "\n";
        return 2;
      }
      faultsOf(cluster, parts[0]).set(static_cast<int>(number(parts[1], "request code")), *fault);
    }
    for (const auto& name : readOnly) cluster.broker(name).setPermission(PERM_READ);
    for (const auto& name : writeOnly) cluster.broker(name).setPermission(PERM_WRITE);
  } catch (const std::exception& e) {
    std::cerr << "ostrevia-local-broker: " << e.what() << "\n";
    return 1;
  }
  // Printed only after the start has succeeded and the faults and permissions are set, so a script
  // that waits for this line meets them from its first request.
  printLine(cluster.addressesJson());

  if (readStdin) {
    // Detached: a blocking read of standard input cannot be interrupted; the process exits anyway.
    std::thread([&cluster] {
      std::string line;
      while (std::getline(std::cin, line)) {
        // An empty line gets no answer, so a caller that counts answers must not count it.
        if (line.empty()) continue;
        printLine(runCommand(cluster, line));
      }
      // The controlling process is gone (or closed the pipe): nobody can stop us otherwise.
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }

  int received = 0;
  // Both signals have been blocked since before the cluster started, so one that arrived during
  // the start is still pending and is taken here at once.
  sigwait(&signals, &received);
  std::cerr << "ostrevia-local-broker: stopping on signal " << received << "\n";
  cluster.stop();
  // _Exit does not flush the streams, so this has to be done by hand first.
  std::cout.flush();
  // Leaves without running destructors, because the detached thread may still be blocked on
  // std::cin or be using cluster, and both must outlive it.
  std::_Exit(0);
}
