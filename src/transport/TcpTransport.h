// One TCP connection to one name server or broker.
//
// Owns: a libevent event base, a thread-safe buffered event on a non-blocking socket (which
// closes the socket when freed; it connects and writes), a plain read event on the same socket,
// the read buffer and the read thread that runs the event loop. The read thread receives what
// the socket holds straight into the read buffer, cuts it into frames by their 4-byte length
// prefix and hands each frame, in place, to the owner's callback.
// Threads: connect, waitTcpConnectEvent, sendMessage and disconnect run on callers' threads;
// every libevent callback (reading and frame cutting, status changes) runs on the read thread,
// which alone touches the read event and the read buffer until disconnect has joined it.
// Writing: one sender at a time is the writer; it sends its own frame and then, in one system
// call each round, every frame other senders queued meanwhile; those return at once.
// m_connectionLock serialises connect, the writer's writing and disconnect; m_writeQueueLock
// guards m_pendingWrites and m_writerActive; m_connectEventLock guards the wait for the
// connect outcome and the connect listeners; m_eventBaseLock guards m_eventBaseLooping and
// m_readThreadExited.
// A connect can be joined without waiting: a connect listener is called once with the first
// outcome after TCP_CONNECT_PENDING (on the read thread, on the thread that disconnects, or on
// the one that expires the connect), so it must only hand the outcome on.
// Locks: docs/THREADS.md, "Lock order".
// The status is an atomic, read without a lock.
#ifndef OSTREVIA_TRANSPORT_TCPTRANSPORT_H_
#define OSTREVIA_TRANSPORT_TCPTRANSPORT_H_

#include <event2/util.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct event_base;
struct event;
struct bufferevent;

namespace ostrevia {

class TcpRemotingClient;

enum tcpConnectStatus {
  TCP_CONNECT_INIT = 0,
  TCP_CONNECT_PENDING = 1,
  TCP_CONNECT_SUCCESS = 2,
  TCP_CONNECT_FAILED = 3
};

// Receiver of frames: context is the owner; frame points at the frame's bytes where they lie in
// the read buffer (no copy per frame), excludes the length prefix and is only valid during the
// call.
typedef void (*TcpTransportFrameCallback)(void* context, const char* frame, size_t size,
                                          const std::string& peerAddress);

class TcpTransport {
 public:
  // Largest frame accepted from a peer; a larger length prefix closes the connection instead
  // of allocating.
  static constexpr uint32_t MAX_FRAME_SIZE = 128u * 1024u * 1024u;

  // A null callback: every frame received is dropped.
  TcpTransport(TcpRemotingClient* owner, TcpTransportFrameCallback callback);
  // Disconnects if the owner has not, so no read thread outlives its transport.
  virtual ~TcpTransport();

  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  tcpConnectStatus connect(const std::string& address, int timeoutMillis);
  tcpConnectStatus waitTcpConnectEvent(int timeoutMillis);
  // Called once with the outcome of the connect under way (TCP_CONNECT_SUCCESS, or
  // TCP_CONNECT_FAILED / TCP_CONNECT_INIT when it failed or the transport was disconnected).
  // False when no connect is under way: the status tells the outcome, the listener is dropped.
  typedef std::function<void(tcpConnectStatus)> ConnectListener;
  bool addConnectListener(ConnectListener listener);
  // Fails a connect still under way (its connect time is over): its listeners and waiters
  // hear TCP_CONNECT_FAILED. Does nothing once the connect has an outcome.
  void expireConnect();
  bool sendMessage(const char* data, int length);
  // A frame in two pieces (head, then body), sent as one: no other frame comes between them.
  // True when the bytes were written or queued for writing on a connected transport.
  bool sendMessage(const char* head, size_t headLength, const char* body, size_t bodyLength);
  // A frame queued without being written: it goes out with the next write on this transport,
  // or at flushQueued. False when not connected.
  bool queueMessage(const char* head, size_t headLength, const char* body, size_t bodyLength);
  // Writes what was queued, unless another caller is writing (it takes them along).
  bool flushQueued();
  // Never to be called from the read thread (that is, from inside the frame callback).
  void disconnect(const std::string& address);

  typedef std::chrono::steady_clock::time_point Deadline;
  // A synchronous caller's hold on reading the connection itself, taken before it writes its
  // request: the read thread's poll set stops reporting the socket, so the answer wakes the
  // caller alone, with no hand-off. Not held (held() false, until() does nothing) when another
  // thread reads (the read thread, or another caller), another synchronous caller is waiting on
  // the connection (the read thread then serves them all) or the connection is not up: the caller
  // then waits for the hand-over as usual. Release it before anything that may disconnect
  // (disconnect waits for it); never on the read thread. Sending under it is allowed.
  class OwnRead {
   public:
    explicit OwnRead(TcpTransport& transport);
    // Releases, and no longer counts the caller as waiting on the connection.
    ~OwnRead();
    OwnRead(const OwnRead&) = delete;
    OwnRead& operator=(const OwnRead&) = delete;
    bool held() const { return m_held; }
    // Reads until arrived() holds, deadline passes, the connection goes or disconnect begins,
    // handing every frame to the callback as the read thread would (the caller's own answer
    // among them). arrived() is called under the hold; it must only look at the caller's state.
    void until(const std::function<bool()>& arrived, Deadline deadline);
    // Hands reading back to the read thread (what arrived meanwhile wakes it then); the caller
    // still counts as waiting until the hold is destroyed.
    void release();

   private:
    TcpTransport& m_transport;
    bool m_held;
  };

  tcpConnectStatus getTcpConnectStatus() const;
  void setTcpConnectStatus(tcpConnectStatus status);
  uint64_t getStartTime() const { return m_startTime; }
  // Frames received so far: a request's waiter tells by it whether the peer answered anything
  // else meanwhile.
  uint64_t getFramesReceived() const { return m_framesReceived.load(std::memory_order_relaxed); }

 private:
  struct EventBaseDeleter {
    void operator()(event_base* base) const;
  };
  struct BufferEventDeleter {
    void operator()(bufferevent* event) const;
  };

  void setTcpConnectEvent(tcpConnectStatus status);
  // Calls and forgets the connect listeners, outside any lock.
  void fireConnectListeners(tcpConnectStatus status);
  // The writer's loop over m_pendingWrites after its own write (ok: its outcome); m_connectionLock held.
  bool writeQueued(bool ok);
  bool writeOut(const char* head, size_t headLength, const char* body, size_t bodyLength);
  void runThread();
  static void readNextMessageIntCallback(evutil_socket_t fd, short what, void* context);
  static void eventcb(bufferevent* event, short what, void* context);
  bool startReading(evutil_socket_t fd);
  // The read thread's read: what the socket holds, cut into frames; a closed or broken socket
  // fails the connection. Under m_readerLock.
  void readAvailable(evutil_socket_t fd);
  // OwnRead's read: one receive, cut into frames; false when the socket is closed or broken
  // (left to the read thread). Under m_readerLock.
  bool receiveOnce(evutil_socket_t fd);
  // Whether the read thread's poll set reports the socket (false while a caller reads).
  void armReadThread(bool armed);
  void cutFrames();
  void failConnection(short what);
  void refuseConnection();
  void messageReceived(const char* frame, size_t size);
  std::string getPeerAddrAndPort(bufferevent* event) const;
  void clearBufferEventCallback();
  void freeBufferEvent();
  void exitBaseDispatch();

  uint64_t m_startTime;
  std::mutex m_connectionLock;
  std::mutex m_writeQueueLock;
  std::string m_pendingWrites;  // frames queued for the active writer, in order; guarded by m_writeQueueLock
  bool m_writerActive;          // a sender is writing and will take m_pendingWrites along; ditto
  std::unique_ptr<event_base, EventBaseDeleter> m_eventBase;
  std::unique_ptr<bufferevent, BufferEventDeleter> m_bufferEvent;
  event* m_readEvent;  // owned; created by the read thread once connected, watches m_readPoll
  // Whoever reads the socket holds m_readerLock: the read thread (it only tries it, so it never
  // waits for a caller) or one synchronous caller reading its own response (OwnRead), and
  // disconnect while it frees the socket. It guards the read buffer and the reading socket and
  // poll set below. Taken before m_connectionLock (a caller writes its request under it;
  // disconnect takes both), before libevent's locks and the owner's leaf locks.
  std::mutex m_readerLock;
  std::vector<char> m_readBuffer;  // received bytes; whole frames are cut from its front
  size_t m_readLength;             // bytes of m_readBuffer that hold data
  // The socket as read (-1 before connected and after disconnect) and the poll set of the read
  // thread: the socket alone, level-triggered, watched by m_readEvent. A caller that reads
  // takes the socket out of it for the time it reads, so the read thread is not woken by the
  // caller's own response. Guarded by m_readerLock.
  int m_readSocket;
  int m_readPoll;
  // Synchronous callers from their OwnRead's construction to its destruction (the end of
  // their call): a caller reads for itself only when it is the only one.
  std::atomic<int> m_callersWaiting;
  // Written by disconnect so that a caller reading under OwnRead leaves at once; the
  // transport's lifetime.
  int m_wakeFd;
  std::atomic<tcpConnectStatus> m_tcpConnectStatus;
  std::mutex m_connectEventLock;
  std::condition_variable m_connectEvent;
  std::vector<ConnectListener> m_connectListeners;  // guarded by m_connectEventLock
  bool m_eventBaseLooping;  // guarded by m_eventBaseLock
  bool m_readThreadExited;  // the read thread has left its loop; guarded by m_eventBaseLock
  std::mutex m_eventBaseLock;
  std::condition_variable m_eventBaseCondition;
  std::unique_ptr<std::thread> m_readDataThread;
  // Its id, read without a lock by disconnect (which refuses to run on the read thread); the
  // default id when there is none.
  std::atomic<std::thread::id> m_readThreadId;
  std::atomic<bool> m_readThreadStop;
  std::atomic<uint64_t> m_framesReceived{0};
  TcpTransportFrameCallback m_readCallback;
  TcpRemotingClient* m_owner;
  std::string m_address;      // as given to connect, for log lines; written under m_connectionLock
  std::string m_peerAddress;  // "ip:port" of the connected peer; set before reading starts, read by readers
};

}  // namespace ostrevia

#endif  // OSTREVIA_TRANSPORT_TCPTRANSPORT_H_
