// Unit tests of the page client against a fake fetch: node --test web-client/test/
import { test } from "node:test";
import assert from "node:assert/strict";
import { webcrypto, generateKeyPairSync, sign as nodeSign } from "node:crypto";
import { readFile } from "node:fs/promises";

import {
  Agent,
  AgentError,
  AgentUnavailableError,
  AGENT_PROBE_REPLY,
  DEFAULT_PORTS,
  ecdsaDerToRaw,
  parseReply,
  verifyDeviceSignature,
} from "../ostral45.js";

// A fetch that answers by URL: a string is the body, an Error is thrown, "hang" never answers
// (until the request is aborted). Every request is recorded.
function fakeFetch(answers) {
  const requests = [];
  const fetch = async (url, init) => {
    requests.push({ url, init, body: init.body.toString() });
    const answer = typeof answers === "function" ? answers(url, init) : answers[url];
    if (answer === undefined) throw new TypeError("fetch failed: connection refused");
    if (answer instanceof Error) throw answer;
    if (answer === "hang")
      return new Promise((_, reject) =>
        init.signal.addEventListener("abort", () => reject(new Error("aborted"))),
      );
    return { status: 200, text: async () => answer };
  };
  return { fetch, requests };
}

const url = (port) => `https://localhost:${port}/ZELC`;

async function loadedTpm(replies) {
  const fake = fakeFetch((_, init) => {
    const body = init.body;
    if (body.has("x")) return AGENT_PROBE_REPLY;
    if (body.get("InitDLL") === "TPM") return "||0||5468540||";
    return replies(body);
  });
  const agent = await Agent.connect({ fetch: fake.fetch });
  return { tpm: await agent.load("TPM"), requests: fake.requests };
}

test("a call is a simple request: POST, a form body, no header of its own, Param1..Param9 in order", async () => {
  const { tpm, requests } = await loadedTpm(() => "||0||ok||");
  const args = ["帳號 42 & more=1", 7, -3.5, "", "a+b", "%20", "||", "x".repeat(5000), "九"];
  assert.equal(await tpm.call("sign", ...args), "ok");
  const last = requests.at(-1);
  assert.equal(last.url, url(46100));
  assert.equal(last.init.method, "POST");
  assert.equal(last.init.headers, undefined);
  assert.ok(last.init.body instanceof URLSearchParams);
  const sent = [...new URLSearchParams(last.body)];
  assert.deepEqual(sent, [
    ["DLLToken", "5468540"],
    ["ExecMethod", "sign"],
    ...args.map((arg, index) => [`Param${index + 1}`, String(arg)]),
  ]);
  // UTF-8 on the wire
  assert.match(last.body, /Param1=%E5%B8%B3%E8%99%9F\+42\+%26\+more%3D1&/);
});

test("undefined ends the parameters; more than nine, or a value of another type, is refused unsent", async () => {
  const { tpm, requests } = await loadedTpm(() => "||0||0||");
  await tpm.call("selectSigner", "dev", undefined, "not sent");
  assert.deepEqual([...requests.at(-1).init.body.keys()], ["DLLToken", "ExecMethod", "Param1"]);
  await tpm.call("getPubKey");
  assert.deepEqual([...requests.at(-1).init.body.keys()], ["DLLToken", "ExecMethod"]);

  const sentBefore = requests.length;
  const refused = [
    [Array(10).fill("a"), RangeError],
    [[{}], TypeError],
    [[null], TypeError],
    [[NaN], TypeError],
    [[true], TypeError],
  ];
  for (const [args, kind] of refused) await assert.rejects(tpm.call("sign", ...args), kind, `${args}`);
  await assert.rejects(tpm.callRaw("sign", ...Array(10).fill(1)), RangeError);
  await assert.rejects(tpm.call(""), TypeError);
  assert.equal(requests.length, sentBefore);
});

test("reply parsing keeps the whole value between the second and the final ||", () => {
  const cases = [
    ["||0||5468540||", 0, "5468540"],
    ["||0||||", 0, ""],
    ["||-1||CGI內容錯誤||", -1, "CGI內容錯誤"],
    ["||0||a||b||c||", 0, "a||b||c"],
    ["||0||||||", 0, "||"],
    ["||-1||-1||", -1, "-1"],
    ["||3001||line\nnext||", 3001, "line\nnext"],
  ];
  for (const [text, code, value] of cases) assert.deepEqual(parseReply(text), { code, value }, text);
});

test("an answer that is not a reply is an AgentError carrying the raw text", () => {
  const malformed = [
    "",
    "||0||",
    "|0||x||",
    "||0||x|",
    "||x||1||",
    "||0|| x ||\n",
    "<html>Not Found</html>",
    "||||||",
  ];
  for (const text of malformed) {
    assert.throws(
      () => parseReply(text),
      (error) => error instanceof AgentError && error.code === null && error.reply === text,
      JSON.stringify(text),
    );
  }
});

test("a code other than 0 rejects with code, message, reply and function name; callRaw resolves", async () => {
  const unknown = "||-1||沒有找到指定的 DllToken, 無法執行||";
  const { tpm } = await loadedTpm((body) =>
    body.get("ExecMethod") === "getPubKey" ? unknown : "||-1||無效的 Function 名稱||",
  );
  await assert.rejects(tpm.call("getPubKey"), (error) => {
    assert.ok(error instanceof AgentError);
    assert.deepEqual(
      [error.code, error.message, error.reply, error.functionName, error.isUnknownToken],
      [-1, "沒有找到指定的 DllToken, 無法執行", unknown, "getPubKey", true],
    );
    return true;
  });
  await assert.rejects(
    tpm.call("nosuch"),
    (error) => error.isUnknownToken === false && error.message === "無效的 Function 名稱",
  );
  // A module code is the module's business, whatever its text; code -1 with these texts means load again.
  const unknownTokens = [
    [-1, "沒有找到指定的 DllToken, 無法執行", true],
    [-1, "指定的 DllToken 已經逾時, 無法執行", true],
    [-1, "沒有指定 DllToken, 無法執行", false],
    [3001, "沒有找到指定的 DllToken, 無法執行", false],
  ];
  for (const [code, message, expected] of unknownTokens)
    assert.equal(new AgentError(message, { code }).isUnknownToken, expected, `${code} ${message}`);
  assert.deepEqual(await tpm.callRaw("getPubKey"), { code: -1, value: "沒有找到指定的 DllToken, 無法執行" });
});

test("load sends InitDLL and refusals carry the agent's message", async () => {
  const fake = fakeFetch((_, init) => {
    const kind = init.body.get("InitDLL");
    if (init.body.has("x")) return AGENT_PROBE_REPLY;
    return kind === "ZELCCapiATL.dll" ? "||0||77||" : "||-1||無效的 DLL 檔名||";
  });
  const agent = await Agent.connect({ fetch: fake.fetch });
  const capi = await agent.load("ZELCCapiATL.dll");
  assert.deepEqual(
    [capi.kind, capi.token, fake.requests.at(-1).body],
    ["ZELCCapiATL.dll", "77", "InitDLL=ZELCCapiATL.dll"],
  );
  await assert.rejects(
    agent.load("nothing"),
    (error) =>
      error instanceof AgentError &&
      error.code === -1 &&
      error.functionName === "InitDLL" &&
      error.message === "無效的 DLL 檔名",
  );
  await assert.rejects(agent.load(""), TypeError);
});

test("connect tries the ports in order and keeps the first that answers as the agent", async () => {
  const fake = fakeFetch({
    [url(46100)]: "<html>another server</html>",
    [url(46101)]: AGENT_PROBE_REPLY,
    [url(46102)]: AGENT_PROBE_REPLY,
  });
  const agent = await Agent.connect({ fetch: fake.fetch });
  assert.equal(agent.port, 46101);
  assert.deepEqual(
    fake.requests.map((request) => [request.url, request.body]),
    [
      [url(46100), "x=1"],
      [url(46101), "x=1"],
    ],
  );

  const custom = fakeFetch({ [url(5000)]: AGENT_PROBE_REPLY });
  assert.equal((await Agent.connect({ ports: [4999, 5000], fetch: custom.fetch })).url, url(5000));
});

test("connect bounds each try and explains what a user can do when no port answers", async () => {
  const fake = fakeFetch({
    [url(46100)]: "hang",
    [url(46101)]: new TypeError("Failed to fetch"),
    [url(46102)]: "",
  });
  const started = Date.now();
  await assert.rejects(Agent.connect({ timeoutMs: 50, fetch: fake.fetch }), (error) => {
    assert.ok(error instanceof AgentUnavailableError);
    assert.deepEqual(
      error.attempts.map((attempt) => attempt.url),
      DEFAULT_PORTS.map(url),
    );
    assert.match(error.attempts[0].reason, /no answer within 50 ms/);
    assert.match(error.attempts[1].reason, /Failed to fetch/);
    assert.match(error.attempts[2].reason, /another server/);
    assert.match(error.message, /not running|is running/);
    assert.match(error.message, /trusts its certificate/);
    assert.match(error.message, /apps and services on this device/);
    return true;
  });
  assert.ok(Date.now() - started < 2000);
  assert.ok(fake.requests.every((request) => request.init.signal instanceof AbortSignal));
});

test("a call whose request fails is an AgentUnavailableError", async () => {
  let up = true;
  const fake = fakeFetch((_, init) => {
    if (!up) throw new TypeError("Failed to fetch");
    return init.body.has("x") ? AGENT_PROBE_REPLY : "||0||9||";
  });
  const tpm = await (await Agent.connect({ fetch: fake.fetch })).load("TPM");
  up = false;
  await assert.rejects(tpm.call("GetVersion"), AgentUnavailableError);
});

// DER ECDSA-Sig-Value from raw r and s, minimal INTEGERs as strict encoders write them.
function derOf(r, s) {
  const integer = (bytes) => {
    let start = 0;
    while (start < bytes.length - 1 && bytes[start] === 0) ++start;
    const body = bytes.subarray(start);
    return body[0] & 0x80 ? [0x02, body.length + 1, 0, ...body] : [0x02, body.length, ...body];
  };
  const content = [...integer(r), ...integer(s)];
  return Uint8Array.from([0x30, content.length, ...content]);
}

test("DER signatures of every INTEGER shape convert to r‖s", () => {
  const filled = (first, rest) => Uint8Array.from([first, ...Array(31).fill(rest)]);
  const shapes = [
    [filled(0x7f, 1), filled(0x01, 2)], // 02 20 both
    [filled(0x80, 3), filled(0xff, 4)], // 02 21 00 both
    [filled(0x00, 5), filled(0x90, 6)], // leading zero stripped: 31 bytes
    [Uint8Array.from([...Array(31).fill(0), 9]), filled(0x12, 7)],
  ];
  for (const [r, s] of shapes) assert.deepEqual(ecdsaDerToRaw(derOf(r, s)), Uint8Array.from([...r, ...s]));

  const good = derOf(filled(0x7f, 1), filled(0x01, 2));
  const broken = [
    new Uint8Array(0),
    Uint8Array.from([0x31, ...good.subarray(1)]),
    Uint8Array.from([...good, 0]), // SEQUENCE length no longer matches
    Uint8Array.from([0x30, 0x24, 0x02, 0x21, 0x80, ...Array(32).fill(1), 0x02, 0x01]), // truncated
    derOf(Uint8Array.from([1, ...Array(32).fill(0)]), filled(1, 1)), // r of 33 bytes
    Uint8Array.from([0x30, 0x06, 0x02, 0x01, 0x81, 0x02, 0x01, 0x01]), // negative r
  ];
  for (const der of broken)
    assert.throws(() => ecdsaDerToRaw(der), TypeError, Buffer.from(der).toString("hex"));
});

test("a signature made as the agent makes it verifies with WebCrypto; a changed text does not", async () => {
  const { publicKey, privateKey } = generateKeyPairSync("ec", { namedCurve: "prime256v1" });
  const spki = publicKey.export({ type: "spki", format: "der" }).toString("base64");
  const text = "pay 100 to 帳號 42";
  for (let round = 0; round < 8; ++round) {
    const der = nodeSign("sha256", Buffer.from(text, "utf8"), {
      key: privateKey,
      dsaEncoding: "der",
    }).toString("base64");
    assert.equal(await verifyDeviceSignature(spki, der, text, webcrypto.subtle), true);
    assert.equal(await verifyDeviceSignature(spki, der, `${text}.`, webcrypto.subtle), false);
  }
});

test("every export of the module is declared in ostral45.d.ts", async () => {
  const declarations = await readFile(new URL("../ostral45.d.ts", import.meta.url), "utf8");
  const declared = new Set(
    [...declarations.matchAll(/^export (?:declare )?(?:class|function|const) (\w+)/gm)].map((m) => m[1]),
  );
  const exported = Object.keys(await import("../ostral45.js"));
  assert.deepEqual([...declared].sort(), exported.sort());
});
