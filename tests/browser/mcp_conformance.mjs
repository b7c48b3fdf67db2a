// The protocol's own conformance suite (@modelcontextprotocol/conformance) against
// `orvik-remote-agent mcp`: the server scenarios that apply to a server that offers tools only,
// over HTTP (POST /mcp) and over standard input and output.
//
//   ORVIK_BIN_DIR=build/release/bin node tests/browser/mcp_conformance.mjs
//
// The suite speaks HTTP and sends no bearer token, so each leg has a small front on loopback:
//  - http:  forwards every request to POST /mcp as it came (Host and Origin too, so the DNS
//           rebinding checks reach the server's own rules) and adds the API token;
//  - stdio: writes each posted message as a line to the standard input of a second
//           `orvik-remote-agent mcp` (without HTTP) and answers with the line that comes back.
// Exits 77 (skipped) when the suite is not installed.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const BIN = process.env.ORVIK_BIN_DIR;
if (!BIN) {
  console.error("ORVIK_BIN_DIR must name the folder of orvik-remote-agent and orvik-remote-sim");
  process.exit(2);
}
const SUITE = path.join(here, "node_modules/@modelcontextprotocol/conformance/dist/index.js");
if (!fs.existsSync(SUITE)) {
  console.error("skipped: @modelcontextprotocol/conformance is not installed (npm install in tests/browser)");
  process.exit(77);
}

// What runs where. Scenarios left out need what a tools-only server does not offer: resources,
// prompts, completions, logging, sampling, elicitation, progress or multi-round-trip input, or
// the suite's own fixture tools (test_simple_text, test_image_content, ...); SSE streams (this
// server answers every request with one JSON object); session termination (it keeps no sessions).
const HTTP = [
  ["server-initialize", "2025-06-18"], ["server-initialize", "2025-11-25"],
  ["ping", "2025-06-18"], ["ping", "2025-11-25"],
  ["tools-list", "2025-06-18"], ["tools-list", "2025-11-25"], ["tools-list", "2026-07-28"],
  ["server-session-lifecycle", "2025-11-25"],
  ["dns-rebinding-protection", "2025-11-25"], ["dns-rebinding-protection", "2026-07-28"],
  ["server-stateless", "2026-07-28"],
  ["caching", "2026-07-28"],
  ["http-header-validation", "2026-07-28"],
];
// Over stdio the HTTP rules (statuses, headers, Origin) have no meaning.
const STDIO = [
  ["server-initialize", "2025-06-18"], ["server-initialize", "2025-11-25"],
  ["ping", "2025-11-25"],
  ["tools-list", "2025-11-25"], ["tools-list", "2026-07-28"],
  ["caching", "2026-07-28"],
];
// Checks inside the scenarios above that do not apply, and why.
const NOT_APPLICABLE = [
  [/^sep-2549-(prompts|resources)-/, "no prompts or resources to cache"],
  [/^sep-2575-server-rejects-undeclared-capability$|^sep-2575-missing-capability-http-400$/,
    "needs the suite's fixture tool test_missing_capability"],
  [/^sep-2575-http-server-no-independent-requests-on-stream$/, "needs the fixture tool test_streaming_elicitation"],
  [/^sep-2575-server-no-log-without-loglevel$/, "needs the fixture tool test_logging_tool"],
  [/^sep-2575-server-(sends-subscription-ack|tags-subscription-id|honors-notification-filter)$/,
    "no list-change notifications to subscribe to"],
  // The headers pass (the answer is the argument check's); the first tool, open_session, needs
  // a device id.
  [/^sep-2243-server-accepts-whitespace-header-value$/, "calls the first listed tool without arguments"],
];

const children = [];
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "orvik-conformance-"));

function startAgent(args) {
  const p = spawn(path.join(BIN, "orvik-remote-agent"), ["mcp", "--server", "http://127.0.0.1:9", "--state",
    path.join(tmp, "state"), ...args], { stdio: ["pipe", "pipe", "pipe"] });
  children.push(p);
  let err = "";
  p.stderr.on("data", (d) => { err += d; });
  return { p, stderr: () => err };
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
}

// The http leg's front: the request as it came, plus the token.
async function httpFront(target, token) {
  const server = http.createServer((req, res) => {
    const headers = { ...req.headers, authorization: "Bearer " + token };
    const up = http.request({ host: target.hostname, port: target.port, path: "/mcp", method: req.method, headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on("error", (e) => { res.writeHead(502); res.end(String(e)); });
    req.pipe(up);
  });
  return `http://localhost:${await listen(server)}/mcp`;
}

// The stdio leg's front: one message in, its answer (matched by a fresh id) out.
async function stdioFront(agent) {
  let next = 1;
  const waiting = new Map();
  readline.createInterface({ input: agent.p.stdout }).on("line", (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch { console.log(`  stdout carried something else: ${line}`); return; }
    const w = waiting.get(msg.id);
    if (!w) return;
    waiting.delete(msg.id);
    w(msg);
  });
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => { body += d; });
    req.on("end", () => {
      if (req.method !== "POST") { res.writeHead(405); res.end(); return; }
      let msg;
      try { msg = JSON.parse(body); } catch { res.writeHead(400); res.end(); return; }
      if (msg.id === undefined || msg.method === undefined) {
        agent.p.stdin.write(JSON.stringify(msg) + "\n");
        res.writeHead(202);
        res.end();
        return;
      }
      const theirs = msg.id;
      const ours = next++;
      waiting.set(ours, (answer) => {
        answer.id = theirs;
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify(answer));
      });
      agent.p.stdin.write(JSON.stringify({ ...msg, id: ours }) + "\n");
    });
  });
  return `http://localhost:${await listen(server)}/mcp`;
}

// The suite's option that picks the protocol revision a scenario is run against, as the suite's
// own help lists it ("--<name>-version <version>"): taken from there so that the runs follow the
// installed suite's wording instead of a copy of it here.
const revisionOption = (() => {
  const help = spawnSync(process.execPath, ["--import", path.join(here, "conformance/register.mjs"), SUITE, "server", "--help"],
    { encoding: "utf8", timeout: 30000 });
  const m = `${help.stdout}${help.stderr}`.match(/^\s*(--[a-z]+-version) <version>/m);
  if (!m) throw new Error("the conformance suite lists no option for the protocol revision:\n" + help.stdout + help.stderr);
  return m[1];
})();

function runSuite(url, scenario, version, out) {
  return new Promise((resolve) => {
    const p = spawn(process.execPath, ["--import", path.join(here, "conformance/register.mjs"), SUITE, "server",
      "--url", url, "--scenario", scenario, revisionOption, version, "-o", out], { stdio: ["ignore", "pipe", "pipe"] });
    let text = "";
    p.stdout.on("data", (d) => { text += d; });
    p.stderr.on("data", (d) => { text += d; });
    p.on("exit", (code) => resolve({ code, text }));
  });
}

function checksIn(dir) {
  const found = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) walk(path.join(d, e.name));
      else if (e.name === "checks.json") found.push(...JSON.parse(fs.readFileSync(path.join(d, e.name), "utf8")));
    }
  };
  if (fs.existsSync(dir)) walk(dir);
  return found;
}

let failed = false;
try {
  const withHttp = startAgent(["--addr", "127.0.0.1:0", "--token", "conformance-token"]);
  let page;
  for (let i = 0; i < 100 && !page; i++) {
    page = withHttp.stderr().match(/画面:\s+(http:\/\/\S+)\n/);
    if (!page) await new Promise((r) => setTimeout(r, 100));
  }
  if (!page) throw new Error("the agent did not start:\n" + withHttp.stderr());
  const pageURL = new URL(page[1]);
  const legs = [
    ["http", await httpFront(pageURL, "conformance-token"), HTTP],
    ["stdio", await stdioFront(startAgent(["--addr", ""])), STDIO],
  ];
  for (const [leg, url, scenarios] of legs) {
    for (const [scenario, version] of scenarios) {
      const out = path.join(tmp, `${leg}-${scenario}-${version}`);
      const run = await runSuite(url, scenario, version, out);
      const checks = checksIn(out);
      const bad = [];
      const skipped = [];
      for (const c of checks) {
        if (c.status !== "FAILURE") continue;
        const na = NOT_APPLICABLE.find(([re]) => re.test(c.id));
        if (na) skipped.push(`${c.id} (${na[1]})`);
        else bad.push(`${c.id}: ${c.errorMessage || ""}`);
      }
      const warnings = checks.filter((c) => c.status === "WARNING").map((c) => `${c.id}: ${c.errorMessage || ""}`);
      if (checks.length === 0) bad.push(`no checks recorded (exit ${run.code}):\n${run.text}`);
      const name = `${leg} ${scenario} @${version}: ${checks.length - bad.length - skipped.length}/${checks.length} checks`;
      if (bad.length) {
        failed = true;
        console.log(`not ok - ${name}\n  ${bad.join("\n  ")}`);
      } else {
        console.log(`ok - ${name}${skipped.length ? `; not applicable: ${skipped.join(", ")}` : ""}`);
      }
      for (const w of warnings) console.log(`  warning: ${w}`);
    }
  }
} catch (e) {
  failed = true;
  console.log(`not ok - set-up\n  ${e && e.stack || e}`);
} finally {
  for (const p of children) p.kill("SIGTERM");
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
