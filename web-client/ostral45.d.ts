// Types of ostral45.js, the page client of the Ostral45 agent.

/** One reply line "||code||value||", split. */
export interface Reply {
  /** 0 success, -1 a failure of the agent, other codes from the module */
  code: number;
  /** everything between the second "||" and the final "||" */
  value: string;
}

/** What one port answered while the agent was searched for. */
export interface Attempt {
  url: string;
  reason: string;
}

/** An argument of a call; `undefined` ends the list. */
export type Param = string | number | undefined;

export interface ConnectOptions {
  /** ports tried in order; default {@link DEFAULT_PORTS} */
  ports?: ReadonlyArray<number>;
  /** bound of each try in milliseconds; default {@link DEFAULT_TIMEOUT_MS} */
  timeoutMs?: number;
  /** default "localhost" */
  host?: string;
  /** replaces the global fetch */
  fetch?: typeof fetch;
}

/** The ports the agent listens on, in the order it tries them at start-up. */
export declare const DEFAULT_PORTS: ReadonlyArray<number>;
/** How long one port may take to answer while {@link Agent.connect} searches, in milliseconds. */
export declare const DEFAULT_TIMEOUT_MS: number;
/** The most arguments a function call carries (`Param1` … `Param9`). */
export declare const MAX_PARAMS: number;
/** What the agent answers to a call that names neither a module nor a token. */
export declare const AGENT_PROBE_REPLY: string;

/** A reply that is not a success, or an answer that is not a reply (`code` null). */
export declare class AgentError extends Error {
  constructor(message: string, details?: { code?: number | null; reply?: string; functionName?: string });
  /** the reply's code; null when the answer was not a reply */
  code: number | null;
  /** the whole answer as it was sent */
  reply: string;
  /** the function called, or "InitDLL" for a load */
  functionName: string;
  /** the agent no longer knows the token for this page: load the module kind again */
  readonly isUnknownToken: boolean;
}

/** The agent could not be reached; `attempts` says what happened at each address. */
export declare class AgentUnavailableError extends Error {
  constructor(attempts: Attempt[]);
  attempts: Attempt[];
}

/** Splits "||code||value||"; throws {@link AgentError} for any other text. */
export declare function parseReply(text: string): Reply;

/** The form body of a call: DLLToken, ExecMethod, Param1 … Param9. */
export declare function encodeCall(
  token: string,
  functionName: string,
  args: ReadonlyArray<Param>,
): URLSearchParams;

/** The agent on one port of this device. */
export declare class Agent {
  /** Use {@link Agent.connect}; this trusts the port it is given. */
  constructor(port: number, options?: { host?: string; fetch?: typeof fetch });
  /** the port the agent answered on */
  readonly port: number;
  /** the address every call goes to */
  readonly url: string;
  /** Finds the agent on the first port that answers as the agent. */
  static connect(options?: ConnectOptions): Promise<Agent>;
  /** Sends one call and splits its reply. */
  send(body: URLSearchParams): Promise<Reply>;
  /** InitDLL: "CAPI", "PKCS11", "CARD", "ATM", "TPM" or a module file name containing one. */
  load(kind: string): Promise<Module>;
}

/** A loaded module and its token; a token works only for the origin that loaded it. */
export declare class Module {
  constructor(agent: Agent, kind: string, token: string);
  readonly agent: Agent;
  readonly kind: string;
  readonly token: string;
  /** The value of the reply; rejects with {@link AgentError} for a code other than 0. */
  call(functionName: string, ...args: Param[]): Promise<string>;
  /** The code and value of the reply, whatever the code. */
  callRaw(functionName: string, ...args: Param[]): Promise<Reply>;
}

/** DER ECDSA-Sig-Value to the raw r‖s that WebCrypto verifies (size 32 for P-256). */
export declare function ecdsaDerToRaw(der: Uint8Array, size?: number): Uint8Array<ArrayBuffer>;

/** Standard Base64 to bytes. */
export declare function base64ToBytes(text: string): Uint8Array<ArrayBuffer>;

/** Checks a TPM key service signature (Base64 public key and signature) over a text in the page. */
export declare function verifyDeviceSignature(
  publicKeyBase64: string,
  signatureBase64: string,
  text: string,
  subtle?: SubtleCrypto,
): Promise<boolean>;
