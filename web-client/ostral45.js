// A client for pages that call the Ostral45 agent on this device.
// One ES module, no dependencies: import it straight from a page.
//
// Every call is a "simple" cross-origin request (POST, a form body, no header of our own), so the
// browser never sends a preflight, and every answer is one line "||code||value||".

/** The ports the agent listens on, in the order it tries them at start-up. */
export const DEFAULT_PORTS = Object.freeze([46100, 46101, 46102]);

/** How long one port may take to answer while {@link Agent.connect} searches, in milliseconds. */
export const DEFAULT_TIMEOUT_MS = 3000;

/** The most arguments a function call carries (`Param1` … `Param9`). */
export const MAX_PARAMS = 9;

/** What the agent answers to a call that names neither a module nor a token; it identifies the agent. */
export const AGENT_PROBE_REPLY = "||-1||CGI內容錯誤||";

// Answers that mean the token is no longer known to the agent for this page: the agent restarted,
// the module was discarded after a long idle time, or the token belongs to another origin.
const UNKNOWN_TOKEN_MESSAGES = Object.freeze([
  "沒有找到指定的 DllToken, 無法執行",
  "指定的 DllToken 已經逾時, 無法執行",
]);

const REPLY_SHAPE = /^\|\|(-?\d+)\|\|([\s\S]*)\|\|$/;
const SHOWN_REPLY_LENGTH = 200;

/**
 * A reply of the agent that is not a success, or an answer that is not a reply at all.
 * For a reply, `code` is its code (-1 for a failure of the agent, others from the module) and
 * `message` its value; for an answer of another shape, `code` is `null` and `reply` the raw text.
 */
export class AgentError extends Error {
  /**
   * @param {string} message what went wrong
   * @param {{code?: number|null, reply?: string, functionName?: string}} [details]
   */
  constructor(message, { code = null, reply = "", functionName = "" } = {}) {
    super(message);
    this.name = "AgentError";
    /** @type {number|null} the reply's code; `null` when the answer was not a reply */
    this.code = code;
    /** @type {string} the whole answer as the agent (or whatever answered) sent it */
    this.reply = reply;
    /** @type {string} the function called, or "InitDLL" for a load */
    this.functionName = functionName;
  }

  /**
   * True when the agent no longer knows the token for this page (it restarted, discarded an idle
   * module, or the token was made for another origin): load the module kind again.
   * @type {boolean}
   */
  get isUnknownToken() {
    return this.code === -1 && UNKNOWN_TOKEN_MESSAGES.includes(this.message);
  }
}

/**
 * The agent could not be reached. `attempts` says, port by port, what happened.
 */
export class AgentUnavailableError extends Error {
  /**
   * @param {{url: string, reason: string}[]} attempts one entry per address tried
   */
  constructor(attempts) {
    super(
      "The Ostral45 agent cannot be reached. Check that it is running on this device, that this " +
        "browser trusts its certificate (open one of the addresses tried in a tab to see), and that this " +
        'site may reach "apps and services on this device" (local network access) in the site\'s ' +
        "permissions. Tried: " +
        attempts.map((attempt) => `${attempt.url}: ${attempt.reason}`).join("; "),
    );
    this.name = "AgentUnavailableError";
    /** @type {{url: string, reason: string}[]} */
    this.attempts = attempts;
  }
}

/**
 * Splits one reply line "||code||value||". The value is everything between the second "||" and the
 * final "||", so a value that itself holds "||" comes back whole.
 * @param {string} text the answer's body
 * @returns {{code: number, value: string}}
 * @throws {AgentError} when the text is not a reply (an empty body, another server)
 */
export function parseReply(text) {
  const match = REPLY_SHAPE.exec(text);
  if (match === null) {
    const shown = text.length > SHOWN_REPLY_LENGTH ? `${text.slice(0, SHOWN_REPLY_LENGTH)}…` : text;
    throw new AgentError(`The answer is not an agent reply: "${shown}"`, { reply: text });
  }
  return { code: Number(match[1]), value: match[2] };
}

/**
 * The text form of one argument; numbers and strings are accepted.
 * @param {unknown} arg
 * @param {number} position 1 to 9
 * @returns {string}
 */
function paramText(arg, position) {
  if (typeof arg === "string") return arg;
  if (typeof arg === "number" && Number.isFinite(arg)) return String(arg);
  throw new TypeError(`Param${position} must be a string or a finite number, not ${String(arg)}`);
}

/**
 * The form body of a function call: `DLLToken`, `ExecMethod`, then `Param1` … `Param9` from the
 * arguments in order. An `undefined` argument ends the list.
 * @param {string} token the module's token
 * @param {string} functionName the function to run (exact, case-sensitive)
 * @param {ReadonlyArray<string|number|undefined>} args at most nine
 * @returns {URLSearchParams}
 * @throws {RangeError} more than nine arguments
 * @throws {TypeError} an argument that is neither a string nor a finite number
 */
export function encodeCall(token, functionName, args) {
  if (typeof functionName !== "string" || functionName === "")
    throw new TypeError("A function name is a non-empty string");
  if (args.length > MAX_PARAMS)
    throw new RangeError(`${functionName}: at most ${MAX_PARAMS} arguments, not ${args.length}`);
  const body = new URLSearchParams({ DLLToken: token, ExecMethod: functionName });
  for (let index = 0; index < args.length && args[index] !== undefined; ++index)
    body.append(`Param${index + 1}`, paramText(args[index], index + 1));
  return body;
}

/**
 * @param {string} host
 * @param {number} port
 * @returns {string}
 */
function callUrl(host, port) {
  return `https://${host}:${port}/ZELC`;
}

/**
 * Posts one form body and reads the answer, bounded by `timeoutMs` when it is given.
 * @param {typeof fetch} fetchFunction
 * @param {string} url
 * @param {URLSearchParams} body
 * @param {number} [timeoutMs]
 * @returns {Promise<string>}
 */
async function post(fetchFunction, url, body, timeoutMs) {
  const controller = timeoutMs === undefined ? undefined : new AbortController();
  const timer = controller && setTimeout(() => controller.abort(), timeoutMs);
  try {
    // A URLSearchParams body is sent as application/x-www-form-urlencoded; no other header.
    const response = await fetchFunction(url, {
      method: "POST",
      body,
      credentials: "omit",
      signal: controller?.signal,
    });
    return await response.text();
  } catch (error) {
    if (controller?.signal.aborted) throw new Error(`no answer within ${timeoutMs} ms`);
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

/** @param {unknown} error */
function reasonOf(error) {
  return error instanceof Error ? error.message : String(error);
}

/**
 * The agent on one port of this device.
 */
export class Agent {
  /**
   * Use {@link Agent.connect} to find the agent; this constructor trusts the port it is given.
   * @param {number} port
   * @param {{host?: string, fetch?: typeof fetch}} [options]
   */
  constructor(port, { host = "localhost", fetch: fetchFunction } = {}) {
    /** @type {number} the port the agent answered on */
    this.port = port;
    /** @type {string} the address every call goes to */
    this.url = callUrl(host, port);
    /** @private */
    this.fetch = fetchFunction ?? ((input, init) => globalThis.fetch(input, init));
  }

  /**
   * Finds the agent: tries the ports in order with a call that only the agent answers as
   * {@link AGENT_PROBE_REPLY}, and keeps the first that does.
   * @param {{ports?: ReadonlyArray<number>, timeoutMs?: number, host?: string, fetch?: typeof fetch}} [options]
   *   `ports` default {@link DEFAULT_PORTS}; `timeoutMs` bounds each try (default {@link DEFAULT_TIMEOUT_MS});
   *   `host` default "localhost"; `fetch` replaces the global fetch
   * @returns {Promise<Agent>}
   * @throws {AgentUnavailableError} when no port answers as the agent
   */
  static async connect({
    ports = DEFAULT_PORTS,
    timeoutMs = DEFAULT_TIMEOUT_MS,
    host = "localhost",
    fetch,
  } = {}) {
    const attempts = [];
    for (const port of ports) {
      const agent = new Agent(port, { host, fetch });
      try {
        const text = await post(agent.fetch, agent.url, new URLSearchParams({ x: "1" }), timeoutMs);
        if (text === AGENT_PROBE_REPLY) return agent;
        attempts.push({ url: agent.url, reason: "another server answers there" });
      } catch (error) {
        attempts.push({ url: agent.url, reason: reasonOf(error) });
      }
    }
    throw new AgentUnavailableError(attempts);
  }

  /**
   * Sends one call and splits its reply.
   * @param {URLSearchParams} body
   * @returns {Promise<{code: number, value: string}>}
   * @throws {AgentUnavailableError} when the agent does not answer
   * @throws {AgentError} when the answer is not a reply
   */
  async send(body) {
    let text;
    try {
      text = await post(this.fetch, this.url, body);
    } catch (error) {
      throw new AgentUnavailableError([{ url: this.url, reason: reasonOf(error) }]);
    }
    return parseReply(text);
  }

  /**
   * Loads a module kind (`InitDLL`) and returns it with its token. The kind is one of "CAPI",
   * "PKCS11", "CARD", "ATM", "TPM", or a module file name that contains one ("ZELCCapiATL.dll").
   * @param {string} kind
   * @returns {Promise<Module>}
   * @throws {AgentError} when the agent refuses (its message says why)
   */
  async load(kind) {
    if (typeof kind !== "string" || kind === "") throw new TypeError("A module kind is a non-empty string");
    const text = await this.send(new URLSearchParams({ InitDLL: kind }));
    if (text.code !== 0)
      throw new AgentError(text.value, { code: text.code, reply: replyText(text), functionName: "InitDLL" });
    return new Module(this, kind, text.value);
  }
}

/** @param {{code: number, value: string}} reply */
function replyText(reply) {
  return `||${reply.code}||${reply.value}||`;
}

/**
 * A loaded module: its token, and the calls made under it. A token works only for the origin that
 * loaded it.
 */
export class Module {
  /**
   * @param {Agent} agent
   * @param {string} kind what was loaded
   * @param {string} token the token the agent answered
   */
  constructor(agent, kind, token) {
    /** @type {Agent} */
    this.agent = agent;
    /** @type {string} */
    this.kind = kind;
    /** @type {string} */
    this.token = token;
  }

  /**
   * Runs a function and returns its reply's code and value, whatever the code.
   * @param {string} functionName exact, case-sensitive
   * @param {...(string|number|undefined)} args `Param1` … `Param9`; `undefined` ends the list
   * @returns {Promise<{code: number, value: string}>}
   * @throws {AgentError} when the answer is not a reply
   * @throws {AgentUnavailableError} when the agent does not answer
   */
  async callRaw(functionName, ...args) {
    return this.agent.send(encodeCall(this.token, functionName, args));
  }

  /**
   * Runs a function and returns the value of its reply. Module results travel in the value:
   * "||0||2005||" resolves to "2005".
   * @param {string} functionName exact, case-sensitive
   * @param {...(string|number|undefined)} args `Param1` … `Param9`; `undefined` ends the list
   * @returns {Promise<string>}
   * @throws {AgentError} for a code other than 0 (see {@link AgentError#isUnknownToken})
   * @throws {AgentUnavailableError} when the agent does not answer
   */
  async call(functionName, ...args) {
    const reply = await this.callRaw(functionName, ...args);
    if (reply.code !== 0)
      throw new AgentError(reply.value === "" ? `${functionName} answered code ${reply.code}` : reply.value, {
        code: reply.code,
        reply: replyText(reply),
        functionName,
      });
    return reply.value;
  }
}

/**
 * Reads one DER INTEGER of an ECDSA signature into `size` big-endian bytes.
 * @param {Uint8Array} der
 * @param {number} offset where the INTEGER starts
 * @param {number} size bytes of the curve order
 * @returns {{bytes: Uint8Array, next: number}}
 */
function readSignatureInteger(der, offset, size) {
  if (der[offset] !== 0x02 || offset + 2 > der.length)
    throw new TypeError("Not a DER ECDSA signature: INTEGER expected");
  const length = der[offset + 1];
  const start = offset + 2;
  if (length === 0 || length > size + 1 || start + length > der.length)
    throw new TypeError("Not a DER ECDSA signature: bad INTEGER length");
  let value = der.subarray(start, start + length);
  if (value[0] & 0x80) throw new TypeError("Not a DER ECDSA signature: negative INTEGER");
  while (value.length > 1 && value[0] === 0) value = value.subarray(1);
  if (value.length > size) throw new TypeError("Not a DER ECDSA signature: INTEGER too large");
  const bytes = new Uint8Array(size);
  bytes.set(value, size - value.length);
  return { bytes, next: start + length };
}

/**
 * Converts a DER ECDSA-Sig-Value (what the agent's `getsignature` holds, Base64-decoded) into the
 * raw r‖s form that WebCrypto's `verify` expects.
 * @param {Uint8Array} der
 * @param {number} [size] bytes of each of r and s; 32 for P-256
 * @returns {Uint8Array<ArrayBuffer>} 2 × size bytes
 * @throws {TypeError} when the bytes are not such a signature
 */
export function ecdsaDerToRaw(der, size = 32) {
  if (der.length < 8 || der[0] !== 0x30 || der[1] !== der.length - 2)
    throw new TypeError("Not a DER ECDSA signature: SEQUENCE expected");
  const r = readSignatureInteger(der, 2, size);
  const s = readSignatureInteger(der, r.next, size);
  if (s.next !== der.length) throw new TypeError("Not a DER ECDSA signature: bytes after the INTEGERs");
  const raw = new Uint8Array(2 * size);
  raw.set(r.bytes, 0);
  raw.set(s.bytes, size);
  return raw;
}

/**
 * Decodes standard Base64 (with padding) into bytes.
 * @param {string} text
 * @returns {Uint8Array<ArrayBuffer>}
 */
export function base64ToBytes(text) {
  const binary = atob(text);
  return Uint8Array.from(binary, (character) => character.charCodeAt(0));
}

/**
 * Checks a device-key signature in the page: the TPM key service's `getPubKey` (Base64 DER
 * SubjectPublicKeyInfo of a P-256 key), its `getsignature` (Base64 DER) and the text that was signed
 * (as its UTF-8 bytes, SHA-256).
 * @param {string} publicKeyBase64
 * @param {string} signatureBase64
 * @param {string} text
 * @param {SubtleCrypto} [subtle] default `crypto.subtle` (pages need a secure context)
 * @returns {Promise<boolean>}
 */
export async function verifyDeviceSignature(
  publicKeyBase64,
  signatureBase64,
  text,
  subtle = globalThis.crypto?.subtle,
) {
  if (!subtle)
    throw new Error("WebCrypto is not available: the page must be a secure context (https or localhost)");
  const key = await subtle.importKey(
    "spki",
    base64ToBytes(publicKeyBase64),
    { name: "ECDSA", namedCurve: "P-256" },
    false,
    ["verify"],
  );
  const raw = ecdsaDerToRaw(base64ToBytes(signatureBase64));
  return subtle.verify({ name: "ECDSA", hash: "SHA-256" }, key, raw, new TextEncoder().encode(text));
}
