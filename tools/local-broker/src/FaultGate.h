#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_FAULTGATE_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_FAULTGATE_H_

// The door every request of a server passes: it applies the server's injected fault (answer an
// error, close, drop or spoil the answer, delay) and hands the request on to be processed. Called on the
// request's connection strand; a delayed request is processed on that strand too.

#include <boost/asio.hpp>

#include <functional>
#include <memory>

#include "Connection.h"
#include "Fault.h"
#include "Reply.h"

namespace ostrevia {
namespace localbroker {

class FaultGate {
 public:
  using Process = std::function<void(const Reply&, const Command&)>;
  // Whether a delayed request is still to be processed (the server did not stop meanwhile).
  using StillWanted = std::function<bool()>;

  FaultGate(boost::asio::io_context& io, FaultTable& faults) : m_io(io), m_faults(faults) {}

  void pass(const std::shared_ptr<Connection>& conn, Command request, const Process& process,
            StillWanted stillWanted = nullptr);

 private:
  boost::asio::io_context& m_io;
  FaultTable& m_faults;
};

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_SRC_FAULTGATE_H_
