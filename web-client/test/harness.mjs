// What the browser runs need: an agent from the build tree in a provisioned folder, a HOME whose
// browsers trust it, a page server that also takes the pages' reports, and the browsers themselves.
import { spawn, execFile } from "node:child_process";
import { mkdtemp, mkdir, readFile, rm, writeFile, appendFile, readdir, chmod } from "node:fs/promises";
import { createServer } from "node:http";
import { createServer as createTcpServer } from "node:net";
import { request } from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { fileURLToPath } from "node:url";

const run = promisify(execFile);

/** The web-client folder: what the page server serves. */
export const clientRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

/** Settings of the run, from the environment CTest gives it. */
export function buildSettings() {
  const binDir = process.env.OSTRAL45_BIN_DIR;
  const manifestKey = process.env.OSTRAL45_MANIFEST_PRIVATE_KEY;
  if (!binDir) throw new Error("OSTRAL45_BIN_DIR (the build's bin folder) is not set");
  return { binDir, manifestKey };
}

/** A temporary folder and everything a run puts in it, removed by `remove`. */
export async function makeRunFolder() {
  const root = await mkdtemp(path.join(tmpdir(), "ostral45-browser-"));
  const folders = {
    root,
    home: path.join(root, "home"),
    agent: path.join(root, "agent"),
    keys: path.join(root, "keys"),
    state: path.join(root, "state"),
    runtime: path.join(root, "runtime"),
    browserData: path.join(root, "browser-data"),
  };
  for (const folder of Object.values(folders)) await mkdir(folder, { recursive: true });
  await chmod(folders.runtime, 0o700);
  await mkdir(path.join(folders.home, ".pki"));
  return { ...folders, remove: () => rm(root, { recursive: true, force: true }) };
}

async function portIsFree(port) {
  for (const host of ["127.0.0.1", "::1"]) {
    const free = await new Promise((resolve) => {
      const server = createTcpServer();
      server.once("error", (error) => resolve(error.code === "EADDRNOTAVAIL"));
      server.listen({ port, host, exclusive: true }, () => server.close(() => resolve(true)));
    });
    if (!free) return false;
  }
  return true;
}

/** The first of `count` consecutive free ports on 127.0.0.1 and ::1. */
export async function findFreePorts(count) {
  for (let tries = 0; tries < 200; ++tries) {
    const base = 20000 + Math.floor(Math.random() * 40000);
    const ports = Array.from({ length: count }, (_, index) => base + index);
    let free = true;
    for (const port of ports) free &&= await portIsFree(port);
    if (free) return ports;
  }
  throw new Error("no free port range");
}

/**
 * A development installation in `folders.agent`: certificate, key and CA from ostral45-provision,
 * a manifest signed with the build's development key (the TPM key service needs the module files
 * to verify), the first port, and a key-store folder of its own.
 */
export async function provisionAgent(settings, folders, port) {
  if (!settings.manifestKey) return false;
  await run(path.join(settings.binDir, "ostral45-provision"), [folders.agent]);
  await writeFile(path.join(folders.agent, "ZELCTPM.dll"), "verified by the manifest");
  await run(path.join(settings.binDir, "ostral45-manifest"), [
    "--key",
    settings.manifestKey,
    "--agent-dir",
    folders.agent,
    "ZELCTPM.dll",
  ]);
  await appendFile(
    path.join(folders.agent, "setting.ini"),
    `[Agent]\nport=${port}\n[TpmKeyStore]\nKeyStoreFolder=${folders.keys}\n`,
  );
  return true;
}

/** A Firefox profile of the run's HOME, listed in its profiles.ini as the agent expects to find it. */
export async function createFirefoxProfile(folders) {
  const profile = path.join(folders.home, ".mozilla", "firefox", "e2e");
  // Without this folder, Firefox keeps its profiles.ini under ~/.config/mozilla instead.
  await mkdir(path.dirname(profile), { recursive: true });
  await run("firefox-esr", ["--headless", "-CreateProfile", `e2e ${profile}`], {
    env: { ...process.env, HOME: folders.home },
  });
  // Quiet, offline start: no first-run pages, no update or telemetry traffic.
  const prefs = {
    "browser.shell.checkDefaultBrowser": false,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.aboutwelcome.enabled": false,
    "datareporting.policy.dataSubmissionEnabled": false,
    "toolkit.telemetry.reportingpolicy.firstRun": false,
    "app.update.disabledForTesting": true,
    "browser.safebrowsing.update.enabled": false,
    "network.captive-portal-service.enabled": false,
    "network.connectivity-service.enabled": false,
  };
  const lines = Object.entries(prefs).map(
    ([name, value]) => `user_pref(${JSON.stringify(name)}, ${JSON.stringify(value)});`,
  );
  await writeFile(path.join(profile, "user.js"), `${lines.join("\n")}\n`);
  return profile;
}

/**
 * Waits until the agent's own start-up trust step has made the browser of the run trust it: its log
 * says so once for each certificate database it imported into.
 */
export async function waitForBrowserTrust(folders, browser) {
  const line = browser === "firefox" ? "匯入 Firefox 憑證資料庫成功" : "匯入 Chromium 憑證資料庫成功";
  const logFolder = path.join(folders.state, "Ostral");
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    for (const name of await readdir(logFolder).catch(() => [])) {
      if ((await readFile(path.join(logFolder, name), "utf8")).includes(line)) return;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`the agent did not log "${line}" in ${logFolder}`);
}

/**
 * Posts a form to the agent, trusting only the installation's CA; `origin` sets the Origin header.
 * Resolves with the body, or null when nothing answers.
 */
export function postToAgent(port, caText, form, origin) {
  return new Promise((resolve) => {
    const body = new URLSearchParams(form).toString();
    const headers = {
      "Content-Type": "application/x-www-form-urlencoded",
      "Content-Length": Buffer.byteLength(body),
    };
    if (origin) headers.Origin = origin;
    const call = request(
      { host: "localhost", port, path: "/ZELC", method: "POST", ca: caText, headers, timeout: 2000 },
      (response) => {
        const chunks = [];
        response.on("data", (chunk) => chunks.push(chunk));
        response.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
      },
    );
    call.on("error", () => resolve(null));
    call.on("timeout", () => call.destroy());
    call.end(body);
  });
}

/** bin/ostral45 NOTRAY with the run's agent folder, HOME and XDG folders; resolves once it serves. */
export async function startAgent(settings, folders, port) {
  const output = [];
  const agent = spawn(path.join(settings.binDir, "ostral45"), ["NOTRAY"], {
    env: {
      ...process.env,
      OSTRAL45_AGENT_DIR: folders.agent,
      HOME: folders.home,
      XDG_STATE_HOME: folders.state,
      XDG_RUNTIME_DIR: folders.runtime,
      QT_QPA_PLATFORM: "offscreen",
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  agent.stdout.on("data", (chunk) => output.push(chunk));
  agent.stderr.on("data", (chunk) => output.push(chunk));
  const caText = await readFile(path.join(folders.agent, "ZELC.crt"), "utf8");
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline && agent.exitCode === null) {
    if ((await postToAgent(port, caText, { x: "1" })) === "||-1||CGI內容錯誤||")
      return {
        process: agent,
        caText,
        output: () => Buffer.concat(output).toString("utf8"),
        stop: () => stopProcess(agent),
      };
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  agent.kill("SIGKILL");
  throw new Error(`the agent did not serve on ${port}:\n${Buffer.concat(output).toString("utf8")}`);
}

/** SIGTERM, then SIGKILL after a while; resolves with the exit code (null when it had to be killed). */
export function stopProcess(child, graceMs = 10000) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill("SIGKILL"), graceMs);
    child.once("exit", (code) => {
      clearTimeout(timer);
      resolve(code);
    });
    child.kill("SIGTERM");
  });
}

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
};

/**
 * Serves the web-client folder on 127.0.0.1 and takes reports: a page posts JSON to /report and
 * `nextReport()` resolves with it.
 */
export async function startPageServer() {
  const reports = [];
  const waiting = [];
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (req.method === "POST" && url.pathname === "/report") {
      const chunks = [];
      for await (const chunk of req) chunks.push(chunk);
      const report = JSON.parse(Buffer.concat(chunks).toString("utf8"));
      res.writeHead(204).end();
      const waiter = waiting.shift();
      if (waiter) waiter(report);
      else reports.push(report);
      return;
    }
    const file = path.join(clientRoot, path.normalize(decodeURIComponent(url.pathname)));
    if (
      req.method !== "GET" ||
      !file.startsWith(clientRoot + path.sep) ||
      !CONTENT_TYPES[path.extname(file)]
    ) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res
        .writeHead(200, { "Content-Type": CONTENT_TYPES[path.extname(file)], "Cache-Control": "no-store" })
        .end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    nextReport(timeoutMs) {
      if (reports.length > 0) return Promise.resolve(reports.shift());
      return new Promise((resolve, reject) => {
        const timer = setTimeout(
          () => reject(new Error(`no report from a page on ${origin} within ${timeoutMs} ms`)),
          timeoutMs,
        );
        waiting.push((report) => {
          clearTimeout(timer);
          resolve(report);
        });
      });
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

const CHROMIUM_FLAGS = [
  "--headless",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-gpu",
  "--no-default-browser-check",
  ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
];

/** Headless Chromium (extra: e.g. --screenshot) or Firefox on a URL, with the run's HOME. */
export function openBrowser(browser, folders, url, extra = []) {
  const env = { ...process.env, HOME: folders.home, XDG_CONFIG_HOME: path.join(folders.home, ".config") };
  const args =
    browser === "chromium"
      ? [...CHROMIUM_FLAGS, `--user-data-dir=${folders.browserData}`, ...extra, url]
      : [
          "--headless",
          "--no-remote",
          "-profile",
          path.join(folders.home, ".mozilla", "firefox", "e2e"),
          ...extra,
          url,
        ];
  const output = [];
  const child = spawn(browser === "chromium" ? "chromium" : "firefox-esr", args, {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stdout.on("data", (chunk) => output.push(chunk));
  child.stderr.on("data", (chunk) => output.push(chunk));
  return {
    child,
    output: () => Buffer.concat(output).toString("utf8"),
    exited: new Promise((resolve) => child.once("exit", resolve)),
    close: () => stopProcess(child, 5000),
  };
}

/** The demo's address for a flow run without clicks against the agent on `ports`. */
export function demoUrl(server, ports, { key, text }) {
  const query = new URLSearchParams({
    auto: "1",
    ports: ports.join(","),
    key,
    text,
    provider: "1",
    report: "/report",
  });
  return `${server.origin}/demo/index.html?${query}`;
}

/** Everything a browser run needs, up and running; `close()` stops and removes it all. */
export async function setUp(browser) {
  const settings = buildSettings();
  const folders = await makeRunFolder();
  const ports = await findFreePorts(3);
  if (!(await provisionAgent(settings, folders, ports[0]))) {
    await folders.remove();
    return null;
  }
  if (browser === "firefox") await createFirefoxProfile(folders);
  const agent = await startAgent(settings, folders, ports[0]);
  await waitForBrowserTrust(folders, browser);
  const pages = await startPageServer();
  const otherSite = await startPageServer();
  return {
    folders,
    ports,
    agent,
    pages,
    otherSite,
    async close() {
      await Promise.all([pages.close(), otherSite.close()]);
      await agent.stop();
      await folders.remove();
    },
  };
}
