// The status page in a real headless Chromium against a real `serve` and the stand-in service.
//
//   ORVIK_BIN_DIR=build/release/bin node tests/browser/status_page.mjs
//
// ORVIK_SCREENSHOT=path also saves a picture of the page with a live session.
// Exits 77 (skipped) when playwright-core or Chromium is not installed.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { children, start, until } from "./procs.mjs";

const CHROMIUM = process.env.ORVIK_CHROMIUM || "/usr/bin/chromium";
const BIN = process.env.ORVIK_BIN_DIR;
if (!BIN) {
  console.error("ORVIK_BIN_DIR must name the folder of orvik-remote-agent and orvik-remote-sim");
  process.exit(2);
}
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (e) {
  console.error("skipped: playwright-core is not installed (npm install in tests/browser)");
  process.exit(77);
}
if (!fs.existsSync(CHROMIUM)) {
  console.error(`skipped: ${CHROMIUM} not found`);
  process.exit(77);
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "orvik-browser-"));
let context;
let failed = false;
let passed = 0;

// Starts a program and resolves with the first stdout line that matches.
const steps = [];
function step(name, fn) { steps.push([name, fn]); }

try {
  const [, simURL] = await start([path.join(BIN, "orvik-remote-sim"), "--addr", "127.0.0.1:0"], /^orvik-remote-sim (\S+)\n/m);
  // A state directory whose path needs escaping in HTML.
  const state = path.join(tmp, "st&<x>");
  const [, pageURL] = await start(
    [path.join(BIN, "orvik-remote-agent"), "serve", "--addr", "127.0.0.1:0", "--server", simURL, "--state", state],
    /画面:\s+(\S+)\n/);
  const u = new URL(pageURL);
  const base = u.origin;
  const token = u.searchParams.get("token");
  assert.ok(token, "the start-up line carries the token");
  const api = (method, p, body) => fetch(base + p, {
    method, headers: { Authorization: "Bearer " + token }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const sim = (method, p, body) => fetch(simURL + p, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  // A device whose name would be markup if the page did not escape it.
  const evilName = `<img src=x onerror="window.__xss=1">&amp;"`;
  assert.equal((await sim("POST", "/_sim/devices", {
    id: "777000111", name: evilName, platform: "linux", w: 320, h: 200, passcode: "4321", iters: 1000,
  })).status, 200);

  context = await chromium.launchPersistentContext(path.join(tmp, "profile"), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const page = context.pages()[0] || await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  let sid = "", evilSid = "";

  step("the token leaves the address bar and the page shows the empty state", async () => {
    const resp = await page.goto(pageURL);
    assert.equal(resp.status(), 200);
    const h = resp.headers();
    assert.equal(h["content-type"], "text/html; charset=utf-8");
    assert.equal(h["cache-control"], "no-store");
    assert.equal(h["x-content-type-options"], "nosniff");
    assert.equal(h["referrer-policy"], "no-referrer");
    assert.match(h["content-security-policy"], /^default-src 'none'; img-src 'self' blob:;/);
    await until("the empty state", () => page.locator("#sessions").textContent().then((t) => t.includes("いま繋いでいる端末はありません。")));
    assert.equal(new URL(page.url()).search, "", "no query left: " + page.url());
    assert.equal(await page.evaluate(() => sessionStorage.getItem("orvik-agent-token")), token);
    assert.equal(await page.title(), "Orvik Remote for Agent");
    await until("health chips", async () => (await page.textContent("#c-version")) === "0.3.19");
    assert.equal(await page.textContent("#c-sessions"), "0");
    assert.equal(await page.textContent("#c-ocr"), "なし");
    assert.equal(await page.textContent("#c-key"), "なし");
    assert.equal(await page.getAttribute("#dot", "class"), "dot ok");
    assert.equal(await page.isVisible("#token"), false);
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, "rgb(15, 18, 22)", "dark colour scheme");
    // The SSH hint names the port this serve listens on (chosen by the system here), not 7900.
    const footer = await page.textContent("footer");
    assert.ok(u.port && u.port !== "7900", pageURL);
    assert.ok(footer.includes(`ssh -L ${u.port}:127.0.0.1:${u.port} このマシン`), footer);
  });

  step("a session opened through the API appears with its facts and a live preview", async () => {
    const r = await api("POST", "/sessions", { device: "123456789", passcode: "246810" });
    assert.equal(r.status, 200, await r.clone().text());
    sid = (await r.json()).sid;
    const card = page.locator("#s-" + sid);
    await until("the card", () => card.count().then((n) => n === 1));
    await until("the pill", () => card.locator(".head").textContent().then((t) => t.includes("つながっています")));
    assert.equal(await card.locator("h2").textContent(), "Sim Desktop");
    const facts = await card.locator("dl.facts").evaluate((dl) => {
      const o = {};
      const dts = dl.querySelectorAll("dt");
      for (const dt of dts) o[dt.textContent] = dt.nextElementSibling.textContent;
      return o;
    });
    assert.equal(facts["端末 ID"], "123 456 789");
    assert.equal(facts["OS"], "Windows");
    assert.equal(facts["経路"], "リレー(サーバー経由)");
    assert.equal(facts["画面"], "1280×800 ★");
    assert.equal(facts["同時に見ている人"], "自分だけ");
    assert.equal(facts["取り上げられた権限"], "なし");
    assert.match(facts["つないでから"], /^\d+秒$/);
    assert.match(facts["速さ"], / fps \/ .* kbps$/);
    assert.ok(facts["名乗り"] && facts["名乗り"] !== "—", JSON.stringify(facts));
    await until("the frame fact", () => card.locator("dl.facts").textContent().then((t) => /1280×800 ・ \d+\.\d秒前 ・ \d+ KB/.test(t)));
    const img = card.locator(".preview img");
    await until("the preview image", () => img.count().then((n) => n === 1));
    assert.equal(await img.getAttribute("alt"), "接続先の画面");
    await until("the image decoded", () => img.evaluate((i) => i.complete && i.naturalWidth === 1280));
    // Live: a new frame from the device replaces the picture.
    const before = await img.getAttribute("src");
    assert.match(before, /^blob:/);
    assert.equal((await sim("POST", "/_sim/devices/123456789/frame")).status, 200);
    await until("a newer picture", async () => (await img.getAttribute("src")) !== before, 5000);
    await until("chips count it", async () => (await page.textContent("#c-sessions")) === "1", 5000);
    if (process.env.ORVIK_SCREENSHOT) await page.screenshot({ path: process.env.ORVIK_SCREENSHOT, fullPage: true });
  });

  step("a device that numbers its images from 0 shows its screen", async () => {
    // Its first image is sequence number 0 and the screen then stays still, so no later image
    // comes: the preview must show that first one.
    assert.equal((await sim("POST", "/_sim/devices", {
      id: "777000222", name: "Zero", platform: "linux", w: 320, h: 200, passcode: "2468", iters: 1000, first_seq: 0,
    })).status, 200);
    const r = await api("POST", "/sessions", { device: "777000222", passcode: "2468" });
    assert.equal(r.status, 200, await r.clone().text());
    const zeroSid = (await r.json()).sid;
    const card = page.locator("#s-" + zeroSid);
    await until("the card", () => card.count().then((n) => n === 1));
    await until("the frame fact", () => card.locator("dl.facts").textContent().then((t) => /320×200 ・/.test(t)));
    const state = await (await api("GET", "/sessions/" + zeroSid)).json();
    assert.equal(state.frame.seq, 0, JSON.stringify(state.frame));
    await until("the preview image", () => card.locator(".preview img").count().then((n) => n === 1), 6000);
    await until("the image decoded", () => card.locator(".preview img").evaluate((i) => i.complete && i.naturalWidth === 320));
    assert.equal((await api("DELETE", "/sessions/" + zeroSid)).status, 200);
  });

  step("every API text is escaped", async () => {
    const r = await api("POST", "/sessions", { device: "777000111", passcode: "4321", name: "<i>me</i>" });
    assert.equal(r.status, 200);
    evilSid = (await r.json()).sid;
    const card = page.locator("#s-" + evilSid);
    await until("the second card", () => card.count().then((n) => n === 1));
    assert.equal(await card.locator("h2").textContent(), evilName);
    assert.equal(await card.locator("h2 img").count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await until("viewer name", () => card.locator("dl.facts").textContent().then((t) => t.includes("<i>me</i>")));
    assert.equal(await card.locator("dl.facts i").count(), 0);
    // Cards are ordered by their element ids.
    const ids = await page.locator("#sessions > article").evaluateAll((as) => as.map((a) => a.id));
    assert.deepEqual(ids, [...ids].sort());
  });

  step("reloading keeps working with the token from session storage", async () => {
    await page.reload();
    await until("the card after reload", () => page.locator("#s-" + sid + " .preview img").count().then((n) => n === 1));
    assert.equal(await page.isVisible("#token"), false);
  });

  step("切断 asks first and then ends the session", async () => {
    const messages = [];
    let answer = false;
    const onDialog = async (d) => { messages.push(d.message()); if (answer) await d.accept(); else await d.dismiss(); };
    page.on("dialog", onDialog);
    const button = page.locator("#s-" + sid + " button.danger");
    assert.equal(await button.textContent(), "切断");
    await button.click();
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await api("GET", "/sessions/" + sid)).status, 200, "a dismissed question changes nothing");
    answer = true;
    await button.click();
    await until("the card removed", () => page.locator("#s-" + sid).count().then((n) => n === 0));
    assert.deepEqual(messages, ["この接続を切ります。よろしいですか?", "この接続を切ります。よろしいですか?"]);
    assert.equal((await api("GET", "/sessions/" + sid)).status, 410);
    page.off("dialog", onDialog);
  });

  step("a list that becomes empty shows the empty state again", async () => {
    assert.equal((await api("DELETE", "/sessions/" + evilSid)).status, 200);
    await until("the empty state", () => page.locator("#sessions").textContent().then((t) => t.includes("いま繋いでいる端末はありません。")));
    assert.equal(await page.locator("#sessions article").count(), 0);
  });

  step("a wrong token shows the token card; the right one opens the list", async () => {
    const tab = await context.newPage();
    await tab.goto(base + "/?token=wrong#frag");
    assert.equal(new URL(tab.url()).hash, "#frag");
    await until("the token card", () => tab.isVisible("#token"));
    assert.equal(await tab.textContent("#token h2"), "トークンを入れてください");
    assert.equal(await tab.getAttribute("#token-input", "placeholder"), "API トークン");
    assert.equal(await tab.getAttribute("#token-input", "type"), "password");
    assert.equal(await tab.textContent("#token code"), path.join(state, "orvik-remote-agent.json"));
    await until("the banner", async () => (await tab.textContent("#banner")) === "トークンが違います");
    await until("health without the token", async () => (await tab.textContent("#c-version")) === "0.3.19");
    await tab.fill("#token-input", "  " + token + " ");
    await tab.press("#token-input", "Enter");
    await until("the list", async () => !(await tab.isVisible("#token")) && !(await tab.isVisible("#banner")));
    assert.equal(await tab.inputValue("#token-input"), "");
    assert.equal(await tab.evaluate(() => sessionStorage.getItem("orvik-agent-token")), token);
    await tab.close();
  });

  step("a new tab without the parameter asks for the token", async () => {
    const tab = await context.newPage();
    await tab.goto(base + "/");
    await until("the token card", () => tab.isVisible("#token"));
    await tab.close();
  });

  for (const [name, fn] of steps) {
    try {
      await fn();
      passed++;
      console.log(`ok - ${name}`);
    } catch (e) {
      failed = true;
      console.log(`not ok - ${name}\n  ${String(e && e.stack || e).split("\n").join("\n  ")}`);
      break;
    }
  }
  if (pageErrors.length) {
    failed = true;
    console.log("not ok - page errors:\n  " + pageErrors.join("\n  "));
  }
} catch (e) {
  failed = true;
  console.log("not ok - setup: " + (e && e.stack || e));
} finally {
  if (context) await context.close().catch(() => {});
  for (const c of children) c.kill("SIGTERM");
  fs.rmSync(tmp, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed ? 1 : 0} failed`);
process.exit(failed ? 1 : 0);
