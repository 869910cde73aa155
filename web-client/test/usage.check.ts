// Type check of ostral45.d.ts as a page uses it: tsc --noEmit -p web-client/test
import {
  Agent,
  AgentError,
  AgentUnavailableError,
  DEFAULT_PORTS,
  DEFAULT_TIMEOUT_MS,
  MAX_PARAMS,
  AGENT_PROBE_REPLY,
  Module,
  Reply,
  base64ToBytes,
  ecdsaDerToRaw,
  encodeCall,
  parseReply,
  verifyDeviceSignature,
} from "../ostral45.js";

export async function flow(text: string): Promise<boolean> {
  const agent: Agent = await Agent.connect({
    ports: [...DEFAULT_PORTS, 46200],
    timeoutMs: DEFAULT_TIMEOUT_MS,
  });
  const tpm: Module = await agent.load("TPM");
  await tpm.call("setProvider", 1);
  await tpm.call("selectSigner", "dev", undefined);
  const pub: string = await tpm.call("getPubKey");
  const raw: Reply = await tpm.callRaw("GetErrorCode");
  const code: number = raw.code;
  await tpm.call("sign", text);
  const signature = await tpm.call("getsignature");
  const bytes: Uint8Array = ecdsaDerToRaw(base64ToBytes(signature), 32);
  const body: URLSearchParams = encodeCall(tpm.token, "getPubKey", []);
  const reply: Reply = parseReply(AGENT_PROBE_REPLY);
  return (
    code === reply.code &&
    bytes.length === MAX_PARAMS &&
    body.has("x") &&
    verifyDeviceSignature(pub, signature, text)
  );
}

export function explain(error: unknown): string {
  if (error instanceof AgentError)
    return `${error.functionName} ${error.code ?? "no reply"} ${error.reply} ${error.isUnknownToken}`;
  if (error instanceof AgentUnavailableError)
    return error.attempts.map((attempt) => `${attempt.url} ${attempt.reason}`).join();
  return String(error);
}

// Misuse the declarations must refuse.
export async function refused(tpm: Module): Promise<void> {
  // @ts-expect-error arguments are strings or numbers
  await tpm.call("sign", { text: "x" });
  // @ts-expect-error a value is text
  const value: number = await tpm.call("getPubKey");
  // @ts-expect-error isUnknownToken is read-only
  new AgentError("x").isUnknownToken = true;
  // @ts-expect-error connect takes an options object
  await Agent.connect(46100);
  void value;
}
