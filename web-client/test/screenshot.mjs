// A screenshot of the demo page after its whole flow, taken by headless Chromium (--screenshot).
//   OSTRAL45_BIN_DIR=build/bin OSTRAL45_MANIFEST_PRIVATE_KEY=build/dev-keys/manifest-private.pem \
//     node web-client/test/screenshot.mjs demo.png
import { stat } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { demoUrl, openBrowser, setUp } from "./harness.mjs";

/**
 * Runs the demo's flow in headless Chromium and writes what the page shows at its end to `file`.
 * Virtual time lets the flow's calls finish before the picture is taken.
 */
export async function takeDemoScreenshot(run, file) {
  const url = demoUrl(run.pages, run.ports, {
    key: "screenshot-key",
    text: "I agree to pay 100 to account 42.",
  });
  const page = openBrowser("chromium", run.folders, url, [
    `--screenshot=${file}`,
    "--window-size=1000,1500",
    "--hide-scrollbars",
    "--virtual-time-budget=30000",
  ]);
  const report = await run.pages.nextReport(60000);
  const code = await page.exited;
  if (code !== 0) throw new Error(`chromium --screenshot ended with ${code}:\n${page.output()}`);
  return { report, file, bytes: (await stat(file)).size };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const file = path.resolve(process.argv[2] ?? "demo.png");
  const run = await setUp("chromium");
  if (run === null)
    throw new Error("this build embeds a release manifest key: no development installation can be made");
  try {
    const shot = await takeDemoScreenshot(run, file);
    console.log(
      `${shot.file}: ${shot.bytes} bytes; the flow ${shot.report.verified ? "verified" : "did NOT verify"}`,
    );
  } finally {
    await run.close();
  }
}
