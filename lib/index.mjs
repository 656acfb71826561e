// ES module entry: the CommonJS entry's exports under their own names.
import ostrevia from './index.js';

export const {
  Producer,
  PushConsumer,
  ConsumerAck,
  SendStatus,
  LogLevel,
  setLogger,
  SEND_OK,
  SEND_FLUSH_DISK_TIMEOUT,
  SEND_FLUSH_SLAVE_TIMEOUT,
  SEND_SLAVE_NOT_AVAILABLE,
} = ostrevia;

export default ostrevia;
