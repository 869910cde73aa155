// The demo page's whole flow in a real headless browser against the real agent, then another site
// trying the demo's token. OSTRAL45_BROWSER=chromium|firefox; run by CTest (label browser).
import { test } from "node:test";
import assert from "node:assert/strict";
import { createPublicKey, verify } from "node:crypto";
import path from "node:path";

import { demoUrl, openBrowser, postToAgent, setUp } from "./harness.mjs";
import { takeDemoScreenshot } from "./screenshot.mjs";

const browser = process.env.OSTRAL45_BROWSER ?? "chromium";
const REPORT_TIMEOUT_MS = 60000;

// Opens a page, waits for its report, closes the browser; the browser's output helps when it fails.
async function reportOf(run, server, url) {
  const page = openBrowser(browser, run.folders, url);
  try {
    return await Promise.race([
      server.nextReport(REPORT_TIMEOUT_MS),
      page.exited.then((code) =>
        Promise.reject(new Error(`${browser} ended (${code}) before the page reported:\n${page.output()}`)),
      ),
    ]);
  } catch (error) {
    error.message += `\n${browser} output:\n${page.output()}\nagent output:\n${run.agent.output()}`;
    throw error;
  } finally {
    await page.close();
  }
}

// The page's signature checked once more outside the browser, with OpenSSL's verifier.
function verifiesOutsideTheBrowser(publicKey, signature, text) {
  const key = createPublicKey({ key: Buffer.from(publicKey, "base64"), format: "der", type: "spki" });
  return verify(
    "sha256",
    Buffer.from(text, "utf8"),
    { key, dsaEncoding: "der" },
    Buffer.from(signature, "base64"),
  );
}

test(`${browser}: the demo's flow signs and verifies in the page; another site cannot use its token`, async (t) => {
  const run = await setUp(browser);
  if (run === null) {
    t.skip("this build embeds a release manifest key");
    return;
  }
  try {
    const text = "pay 100 to 帳號 42 & more=1 ||";
    const demo = await reportOf(run, run.pages, demoUrl(run.pages, run.ports, { key: "e2e-key", text }));
    assert.deepEqual(
      demo.steps.map((step) => [step.step, step.ok]),
      [
        ["connect", true],
        ["load", true],
        ["key", true],
        ["key", true],
        ["sign", true],
        ["verify", true],
      ],
      JSON.stringify(demo, null, 1),
    );
    assert.equal(demo.verified, true);
    assert.equal(demo.port, run.ports[0]);
    assert.equal(demo.text, text);
    assert.equal(Buffer.from(demo.publicKey, "base64").length, 91);
    assert.ok(verifiesOutsideTheBrowser(demo.publicKey, demo.signature, text));

    const foreignQuery = new URLSearchParams({
      ports: run.ports.join(","),
      token: demo.token,
      report: "/report",
    });
    const foreign = await reportOf(
      run,
      run.otherSite,
      `${run.otherSite.origin}/test/pages/foreign.html?${foreignQuery}`,
    );
    assert.deepEqual(
      [foreign.error, foreign.code, foreign.isUnknownToken, foreign.reply],
      ["AgentError", -1, true, "||-1||沒有找到指定的 DllToken, 無法執行||"],
      JSON.stringify(foreign),
    );
    // The token itself is alive: from the demo's own origin it still answers.
    const own = await postToAgent(
      run.ports[0],
      run.agent.caText,
      { DLLToken: demo.token, ExecMethod: "getPubKey" },
      run.pages.origin,
    );
    assert.equal(own, `||0||${demo.publicKey}||`);

    if (browser === "chromium") {
      const shot = await takeDemoScreenshot(
        run,
        path.join(process.env.OSTRAL45_SCREENSHOT_DIR ?? run.folders.root, "demo.png"),
      );
      assert.ok(shot.report.verified, JSON.stringify(shot.report));
      assert.ok(shot.bytes > 20000, `screenshot of ${shot.bytes} bytes`);
    }
    // SIGTERM: the agent shuts down in order after serving browsers.
    assert.equal(await run.agent.stop(), 0, run.agent.output());
  } finally {
    await run.close();
  }
});
