// Types of ostrevia/testing: a local name server and brokers for an application's tests.

/** A topic made on every broker at start: a name (8 read and 8 write queues) or its queue counts. */
export type TopicSpec = string | { name: string; readQueues?: number; writeQueues?: number; perm?: number };

/**
 * A broker by name, or by name and port (0: ephemeral); a `slavePort` (0: ephemeral) also gives
 * it a slave address.
 */
export type BrokerSpec = string | { name: string; port?: number; slavePort?: number };

export interface StartLocalBrokerOptions {
  /** How many brokers (named broker-a, broker-b, ...; default 2), or the brokers by name. */
  brokers?: number | BrokerSpec[];
  /** The name server's port (default 0: ephemeral). */
  nameServerPort?: number;
  topics?: TopicSpec[];
  /** Every broker also gets a slave address. */
  slave?: boolean;
  /** Serve the name server list over HTTP (`addressService`), on this port if a number. */
  addressService?: boolean | number;
  /** With secretKey: every request's signature is checked. */
  accessKey?: string;
  secretKey?: string;
  /** Keep messages, topics and offsets across restarts here. */
  dataDir?: string;
  /** Larger bodies are refused with response code 13. */
  maxMessageSize?: number;
  /** Time scale of the send-back delay levels: 0.001 makes level 1 (1 s) last 1 ms. */
  delayScale?: number;
  /** More flags of the executable (`npx ostrevia-local-broker --help`). */
  args?: string[];
  /** The executable (default: the one built with the addon, or $OSTREVIA_LOCAL_BROKER). */
  executable?: string;
  /** Bound on the start (default 15000 ms). */
  startTimeoutMs?: number;
}

export interface BrokerAddresses {
  name: string;
  /** "127.0.0.1:port" */
  master: string;
  slave: string | null;
}

/** What a request gets instead of its usual answer. */
/** A fault; with `times` it applies to the next `times` requests only, else until cleared. */
export type FaultSpec = (
  | { kind: 'error'; code: number; remark?: string }
  | { kind: 'delay'; ms: number }
  | { kind: 'drop' }
  | { kind: 'close' }
  /** An answer frame whose header is not JSON ('header', the default) or random bytes. */
  | { kind: 'garbage'; bytes?: 'header' | 'random' }
  /** Half of the answer frame, then the connection closes. */
  | { kind: 'cut' }
) & { times?: number };

/** How the executable ended, with the end of what it wrote to standard error. */
export interface LocalBrokerExit {
  code: number | null;
  signal: string | null;
  stderr: string;
}

/** The JSON answer of one command: ok, and the command's own members. */
export interface CommandAnswer {
  ok: boolean;
  message?: string;
  [member: string]: unknown;
}

export declare class LocalBroker {
  private constructor();
  /** "127.0.0.1:port": the `nameServer` option of the clients. */
  readonly nameServer: string;
  /** In name order. */
  readonly brokers: BrokerAddresses[];
  readonly addressService: string | null;
  readonly pid: number;
  /** Settles once the executable has ended, however it ended (an end no test caused is a crash). */
  readonly exited: Promise<LocalBrokerExit>;
  /** The master address of broker `name` (default: the first). */
  brokerAddress(name?: string): string;
  /**
   * Requests of `requestCode` to `target` ('namesrv' or a broker name) get `fault` until
   * clearFault; RequestCode.ANY: every code without a fault of its own.
   */
  fault(target: string, requestCode: number, fault: FaultSpec): Promise<CommandAnswer>;
  clearFault(target: string, requestCode: number): Promise<CommandAnswer>;
  /** The name server refuses connections (its port stays reserved) until restartNameServer. */
  stopNameServer(): Promise<CommandAnswer>;
  restartNameServer(): Promise<CommandAnswer>;
  /** The broker refuses connections (its port stays reserved) until restartBroker. */
  stopBroker(name: string): Promise<CommandAnswer>;
  restartBroker(name: string): Promise<CommandAnswer>;
  createTopic(name: string, readQueues?: number, writeQueues?: number): Promise<CommandAnswer>;
  /** One raw command line of the executable's --stdin interface. */
  command(line: string): Promise<CommandAnswer>;
  /** Ends the executable; resolves once it has exited. */
  stop(): Promise<void>;
  /** Sends `signal` (default SIGKILL: every server ends at once, as in a crash); resolves as `exited`. */
  kill(signal?: string): Promise<LocalBrokerExit>;
  /**
   * Ends this executable if it still runs (as stop), then starts a new one with the same options
   * on the same ports (with `dataDir`, on the same store); resolves to the new LocalBroker.
   */
  relaunch(): Promise<LocalBroker>;
}

/**
 * Starts the bundled executable on ephemeral 127.0.0.1 ports. A broker left running does not
 * keep the process alive and is killed when the process exits (also on SIGINT and SIGTERM).
 */
export declare function startLocalBroker(options?: StartLocalBrokerOptions): Promise<LocalBroker>;

export declare const RequestCode: Readonly<{
  ANY: -1;
  SEND_MESSAGE: 10;
  PULL_MESSAGE: 11;
  QUERY_CONSUMER_OFFSET: 14;
  UPDATE_CONSUMER_OFFSET: 15;
  HEARTBEAT: 34;
  CONSUMER_SEND_MESSAGE_BACK: 36;
  GET_CONSUMER_ID_LIST_BY_GROUP: 38;
  GET_TOPIC_ROUTE_INFO: 105;
}>;

export declare const ResponseCode: Readonly<{
  REQUEST_FAILED: 1;
  SYSTEM_BUSY: 2;
  FLUSH_DISK_TIMEOUT: 10;
  SLAVE_NOT_AVAILABLE: 11;
  FLUSH_SLAVE_TIMEOUT: 12;
  MESSAGE_ILLEGAL: 13;
  SERVICE_NOT_AVAILABLE: 14;
  NO_PERMISSION: 16;
  NO_TOPIC_ROUTE: 17;
}>;
