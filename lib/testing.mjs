// ES module entry of ostrevia/testing.
import testing from './testing.js';

export const { startLocalBroker, LocalBroker, RequestCode, ResponseCode } = testing;

export default testing;
