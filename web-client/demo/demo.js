// The demo page's flow. With ?auto=1 it runs every step by itself (optional: ports=46100,46101,
// key=NAME, text=TEXT, provider=0|1, report=/same-origin/path to post the outcome to as JSON).
import {
  Agent,
  AgentError,
  AgentUnavailableError,
  base64ToBytes,
  ecdsaDerToRaw,
  verifyDeviceSignature,
} from "../ostral45.js";

// The TPM key service answers its results as the reply's value.
const TPM_RESULTS = new Map([
  ["-1", "the key service is not ready"],
  ["1001", "this installation does not allow the TPM: choose the software key store"],
  ["1003", "the agent ran out of memory"],
  ["2001", "the signature could not be encoded"],
  ["2003", "the chosen key store cannot be opened (the TPM does not answer)"],
  [
    "2004",
    "the key cannot be made (a name of letters, digits, '.', '_' and '-' only; is the key folder writable?)",
  ],
  ["2005", "no such key, or no key selected yet: make the key first"],
  ["4001", "the public key could not be encoded"],
]);

const query = new URLSearchParams(location.search);
const state = { agent: null, tpm: null, publicKey: "", signature: "", signedText: "" };
const outcome = { origin: location.origin, steps: [], verified: false };

const $ = (id) => document.getElementById(id);

function log(text) {
  const line = document.createElement("li");
  line.textContent = text;
  $("log").append(line);
}

function enable(...ids) {
  for (const id of ids) $(id).disabled = false;
}

function disable(...ids) {
  for (const id of ids) $(id).disabled = true;
}

// A message a user can act on, for every way a step fails.
function explain(error) {
  if (error instanceof AgentUnavailableError) return error.message;
  if (error instanceof AgentError && error.isUnknownToken)
    return "The agent no longer knows this page's key service (it restarted, or the service was discarded). Load it again.";
  if (error instanceof AgentError) return `${error.functionName}: ${error.message}\nreply: ${error.reply}`;
  return error instanceof Error ? error.message : String(error);
}

// Runs one step: shows it busy, then its result or why it failed.
async function step(name, action) {
  const item = $(`step-${name}`);
  const output = item.querySelector("output");
  item.className = "busy";
  output.textContent = "…";
  try {
    const shown = await action();
    item.className = "ok";
    output.textContent = shown;
    outcome.steps.push({ step: name, ok: true, shown });
    return true;
  } catch (error) {
    item.className = "failed";
    output.textContent = explain(error);
    outcome.steps.push({ step: name, ok: false, shown: output.textContent });
    if (error instanceof AgentError && error.isUnknownToken) {
      state.tpm = null;
      disable("make-key", "select-key", "sign", "verify");
      enable("load");
    }
    return false;
  }
}

// One call of the key service, logged with its reply.
async function call(functionName, ...args) {
  const shownArgs = args.map((arg) => JSON.stringify(arg)).join(", ");
  try {
    const value = await state.tpm.call(functionName, ...args);
    log(`${functionName}(${shownArgs}) → ||0||${value}||`);
    return value;
  } catch (error) {
    log(`${functionName}(${shownArgs}) → ${error.reply || error.message}`);
    throw error;
  }
}

// A key-service function whose value is a result code.
async function callForResult(functionName, ...args) {
  const result = await call(functionName, ...args);
  if (result !== "0")
    throw new Error(`${functionName} answered ${result}: ${TPM_RESULTS.get(result) ?? "an unknown result"}`);
}

function keyName() {
  const input = $("key-name");
  if (!input.checkValidity()) throw new Error("A key name is 1 to 200 letters, digits, '.', '_' or '-'.");
  return input.value;
}

const hex = (bytes) => Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");

const actions = {
  connect: () =>
    step("connect", async () => {
      const ports = query.get("ports")?.split(",").map(Number);
      state.agent = await Agent.connect(ports ? { ports } : {});
      enable("load");
      outcome.port = state.agent.port;
      return `The agent answers at ${state.agent.url}`;
    }),

  load: () =>
    step("load", async () => {
      state.tpm = await state.agent.load("TPM");
      log(`InitDLL("TPM") → ||0||${state.tpm.token}||`);
      outcome.token = state.tpm.token;
      const provider = $("provider").value;
      await callForResult("setProvider", Number(provider));
      enable("make-key", "select-key");
      return `Token ${state.tpm.token}; key store: ${$("provider").selectedOptions[0].text}`;
    }),

  makeKey: () =>
    step("key", async () => {
      const name = keyName();
      await callForResult("genECCKey", name);
      return `Made the key "${name}" (an older key of that name is replaced). Select it to use it.`;
    }),

  selectKey: () =>
    step("key", async () => {
      const name = keyName();
      await callForResult("selectSigner", name);
      state.publicKey = await call("getPubKey");
      outcome.publicKey = state.publicKey;
      enable("sign");
      return `Selected "${name}". Public key (DER SubjectPublicKeyInfo, Base64):\n${state.publicKey}`;
    }),

  sign: () =>
    step("sign", async () => {
      const text = $("text").value;
      await callForResult("sign", text);
      state.signature = await call("getsignature");
      state.signedText = text;
      Object.assign(outcome, { signature: state.signature, text });
      enable("verify");
      return `Signature (DER, Base64):\n${state.signature}`;
    }),

  verify: () =>
    step("verify", async () => {
      const raw = ecdsaDerToRaw(base64ToBytes(state.signature));
      const valid = await verifyDeviceSignature(state.publicKey, state.signature, state.signedText);
      outcome.verified = valid;
      if (!valid) throw new Error("The signature does NOT verify with this public key over this text.");
      return `✔ The signature verifies (ECDSA P-256, SHA-256) over "${state.signedText}".\nr‖s: ${hex(raw)}`;
    }),
};

$("connect").addEventListener("click", actions.connect);
$("load").addEventListener("click", actions.load);
$("make-key").addEventListener("click", actions.makeKey);
$("select-key").addEventListener("click", actions.selectKey);
$("sign").addEventListener("click", actions.sign);
$("verify").addEventListener("click", actions.verify);

// The report goes back to where the page came from, never to another site.
async function report() {
  const target = new URL(query.get("report"), location.href);
  if (target.origin !== location.origin)
    throw new Error(`report address ${target} is not on ${location.origin}`);
  await fetch(target, { method: "POST", body: JSON.stringify(outcome) });
}

async function runAll() {
  if (query.has("key")) $("key-name").value = query.get("key");
  if (query.has("text")) $("text").value = query.get("text");
  if (query.has("provider")) $("provider").value = query.get("provider");
  const flow = [
    actions.connect,
    actions.load,
    actions.makeKey,
    actions.selectKey,
    actions.sign,
    actions.verify,
  ];
  for (const action of flow) {
    if (!(await action())) break;
  }
  if (query.has("report")) await report();
}

if (query.get("auto") === "1") runAll();
