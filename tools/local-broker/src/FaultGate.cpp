/*
 * Picks the request's path from the action the fault table returns: end it here, process it now,
 * or process it after a timer. Dropping and garbling are only marks on the Reply, so processing
 * itself runs unchanged.
 */
#include "FaultGate.h"

namespace ostrevia {
namespace localbroker {

namespace asio = boost::asio;

void FaultGate::pass(const std::shared_ptr<Connection>& conn, Command request, const Process& process,
                     StillWanted stillWanted) {
  Reply reply = Reply::to(conn, request);
  const FaultAction action = m_faults.apply(request.code);
  switch (action.step) {
    case FaultAction::Step::kProcess:
      break;
    case FaultAction::Step::kClose:
      conn->close();
      return;
    case FaultAction::Step::kAnswer:
      reply.send(errorResponse(action.code, action.remark));
      return;
    case FaultAction::Step::kProcessWithoutAnswer:
      reply.drop = true;
      break;
    case FaultAction::Step::kProcessGarbled:
      reply.garble = action.garble;
      break;
    case FaultAction::Step::kProcessAfter: {
      auto timer = std::make_shared<asio::steady_timer>(m_io, action.delay);
      // The handler holds the timer, since destroying it would cancel the wait.
      timer->async_wait(asio::bind_executor(
          conn->strand(), [timer, reply, request = std::move(request), process, stillWanted = std::move(stillWanted)](
                              const boost::system::error_code&) {
            // Checked when the delay ends, not when it starts; an empty stillWanted counts as yes.
            if (reply.conn->closed() || (stillWanted && !stillWanted())) return;
            process(reply, request);
          }));
      return;
    }
  }
  process(reply, request);
}

}  // namespace localbroker
}  // namespace ostrevia
