// Drives the bridge's bus page in Debian's headless Chromium: the service is
// listed with its topics, its periodic command reaches the Command table and
// the rate plot, and a command sent from the page's form goes out on the bus
// (the C++ test that runs this checks what the service printed).
//
//   node page_test.mjs BRIDGE_URL SCREENSHOT.png [--connect-only]
//
// BRIDGE_URL is what `moxel bridge` printed (ws://127.0.0.1:PORT) or the
// page's own http:// address, on a loopback address. --connect-only: the page
// loads and connects, and nothing else is checked (for a bridge reached at
// another address than the one it printed). Prints one line per step; exit code 0 when all
// passed, 1 when one failed, 2 on bad arguments. The screenshot is kept
// either way. CHROMIUM names the browser binary when `chromium` on PATH will not do.
import { chromium } from "playwright-core";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const [bridgeUrl, screenshotPath, mode] = process.argv.slice(2);
if (!bridgeUrl || !screenshotPath || (mode !== undefined && mode !== "--connect-only")) {
  console.error("usage: node page_test.mjs BRIDGE_URL SCREENSHOT.png [--connect-only]");
  process.exit(2);
}
const connectOnly = mode === "--connect-only";
const pageUrl = new URL(bridgeUrl.replace(/^ws(s?):/, "http$1:"));
pageUrl.pathname = "/";
if (!/^127\.\d+\.\d+\.\d+$/.test(pageUrl.hostname)) {
  console.error(`page_test: the bridge must be on a loopback address, not ${pageUrl.hostname}`);
  process.exit(2);
}

const stepTimeout = 20_000; // discovery, then the service's 3 s command period, fit well inside

// Debian's /usr/bin/chromium is a shell wrapper that execs the real binary.
// Playwright drives either, but the wrapper first sources /etc/chromium.d
// (more flags, keys for the vendor's online services): the real binary,
// where the wrapper names it, starts with the flags below and no others.
function chromiumBinary() {
  if (process.env.CHROMIUM) {
    return process.env.CHROMIUM;
  }
  for (const folder of (process.env.PATH ?? "").split(path.delimiter)) {
    const candidate = path.join(folder || ".", "chromium");
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
    } catch {
      continue;
    }
    const real = "/usr/lib/chromium/chromium";
    const isScript = fs.readFileSync(candidate).subarray(0, 2).toString() === "#!";
    return isScript && fs.existsSync(real) ? real : candidate;
  }
  throw new Error("no chromium on PATH (Debian's package chromium), and CHROMIUM is not set");
}

// Nothing may leave the host, yet Chromium calls its vendor's services on
// its own even with background networking off: every name but the loopback
// address fails to resolve, and whatever is not loopback goes to a proxy port
// where nobody listens. (Its IPv6 reachability probe, a UDP connect, still
// makes the kernel solicit the IPv6 router where there is one: the C++ test
// runs all of this in a network namespace of nothing but loopback.)
const browserArgs = [
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--no-default-browser-check",
  `--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE ${pageUrl.hostname}`,
  "--proxy-server=http://127.0.0.1:9",
];

const problems = []; // what the page did wrong along the way, reported at the end
let failed = false;

async function step(name, work) {
  const started = Date.now();
  try {
    await work();
    console.log(`page_test: ok: ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    console.log(`page_test: FAILED: ${name}: ${error.message.split("\n")[0]}`);
    throw error;
  }
}

const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "moxel-page-test-"));
let context;
try {
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumBinary(),
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0, // the sandbox cannot start as root
    args: browserArgs,
    viewport: { width: 1200, height: 1000 },
    serviceWorkers: "block",
  });
  await context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.origin === pageUrl.origin || url.protocol === "data:") {
      return route.continue();
    }
    problems.push(`the page asked for ${url.href}`);
    return route.abort("blockedbyclient");
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(stepTimeout);
  page.on("pageerror", (error) => problems.push(`script error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") {
      problems.push(`console error: ${message.text()}`);
    }
  });
  page.on("websocket", (socket) => {
    if (new URL(socket.url()).host !== pageUrl.host) {
      problems.push(`the page opened a WebSocket to ${socket.url()}`);
    }
  });

  try {
    await step(`the page loads from ${pageUrl.href}`, async () => {
      const response = await page.goto(pageUrl.href);
      if (!response?.ok()) {
        throw new Error(`HTTP ${response?.status()}`);
      }
      await page.locator('#connection[data-state="open"]').waitFor();
    });

    if (!connectOnly) {
      await step("Vesk_Service is listed, publishing and subscribing Command and Telemetry", async () => {
        const service = page.locator(
          '#members li[data-member="Vesk_Service"]' +
            '[data-publishes~="Command"][data-publishes~="Telemetry"]' +
            '[data-subscribes~="Command"][data-subscribes~="Telemetry"]',
        );
        await service.waitFor();
        await page.locator('#graph tr[data-graph-topic="Command"]', { hasText: "Vesk_Service" }).waitFor();
        await page.locator('#graph tr[data-graph-topic="Telemetry"]', { hasText: "Vesk_Service" }).waitFor();
      });

      await step("the service's periodic command shows in the Command table", async () => {
        const row = page
          .locator('[data-topic="Command"] tbody tr[data-source="Vesk_Service"][data-dest="Pold_Service"]')
          .first();
        await row.waitFor();
        const cells = await row.locator("td").allTextContents();
        const [time, source, dest, , size, hex] = cells;
        if (!/^\d\d:\d\d:\d\d\.\d{3}$/.test(time) || source !== "Vesk_Service" || dest !== "Pold_Service") {
          throw new Error(`row reads ${JSON.stringify(cells)}`);
        }
        if (size !== "4" || !/^[0-9A-F]{2}( [0-9A-F]{2}){3}$/.test(hex)) {
          throw new Error(`a 4-byte command, but the row reads size ${size}, data "${hex}"`);
        }
      });

      await step("the Command rate plot shows messages", async () => {
        await page.waitForFunction(() => Number(document.getElementById("rate-Command")?.dataset.peak) > 0, null, {
          timeout: stepTimeout,
        });
      });

      await step("a command sent from the form leaves the page", async () => {
        const form = page.locator("#send-form");
        await form.waitFor({ state: "visible" });
        await form.locator("#send-topic").fill("Command");
        await form.locator("#send-source").fill("Pold_Service");
        await form.locator("#send-dest").fill("Vesk_Service");
        await form.locator("#send-type").fill("command");
        await form.locator("#send-data").fill("0A0B0C0D");
        await form.locator("#send-button").click();
        await page.locator('#log li[data-kind="sent"]', { hasText: "4 byte(s) on Command" }).waitFor();
      });
    }

    await step("the log holds no error", async () => {
      const errors = await page.locator('#log li[data-level="2"]').allTextContents();
      if (errors.length) {
        throw new Error(errors.join("; "));
      }
    });
  } catch {
    failed = true;
  } finally {
    fs.mkdirSync(path.dirname(path.resolve(screenshotPath)), { recursive: true });
    await page.screenshot({ path: screenshotPath, fullPage: true });
    console.log(`page_test: screenshot ${screenshotPath}`);
  }
} catch (error) {
  console.log(`page_test: FAILED: the browser: ${error.message.split("\n")[0]}`);
  failed = true;
} finally {
  await context?.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
}

for (const problem of problems) {
  console.log(`page_test: FAILED: ${problem}`);
}
failed ||= problems.length > 0;
console.log(failed ? "page_test: failed" : "page_test: passed");
process.exit(failed ? 1 : 0);
