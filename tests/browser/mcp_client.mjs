// `orvik-remote-agent mcp` driven by the official MCP TypeScript SDK client over stdio, against
// the stand-in service `orvik-remote-sim`, with real tesseract and ffmpeg.
//
//   ORVIK_BIN_DIR=build/release/bin node tests/browser/mcp_client.mjs
//
// Exits 77 (skipped) when the SDK is not installed.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { children, start, until } from "./procs.mjs";

const BIN = process.env.ORVIK_BIN_DIR;
if (!BIN) {
  console.error("ORVIK_BIN_DIR must name the folder of orvik-remote-agent and orvik-remote-sim");
  process.exit(2);
}
let Client, StdioClientTransport, StreamableHTTPClientTransport, Ajv;
try {
  ({ default: Ajv } = await import("ajv"));
  ({ Client } = await import("@modelcontextprotocol/sdk/client/index.js"));
  ({ StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js"));
  ({ StreamableHTTPClientTransport } = await import("@modelcontextprotocol/sdk/client/streamableHttp.js"));
} catch (e) {
  console.error("skipped: @modelcontextprotocol/sdk is not installed (npm install in tests/browser)");
  process.exit(77);
}

const OCR = "tesseract stdin stdout -l eng --psm 6 tsv";
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "orvik-mcp-"));
let failed = false;
let passed = 0;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The width and height in a JPEG's frame header.
function jpegSize(buf) {
  let i = 2;
  while (i + 9 < buf.length) {
    if (buf[i] !== 0xff) { i++; continue; }
    const marker = buf[i + 1];
    const len = buf.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xc2) return { w: buf.readUInt16BE(i + 7), h: buf.readUInt16BE(i + 5) };
    i += 2 + len;
  }
  throw new Error("no frame header");
}

// Direct children of a process (all its threads), with their command lines.
function childrenOf(pid) {
  const out = [];
  let tids = [];
  try { tids = fs.readdirSync(`/proc/${pid}/task`); } catch { return out; }
  for (const tid of tids) {
    let text = "";
    try { text = fs.readFileSync(`/proc/${pid}/task/${tid}/children`, "utf8"); } catch { continue; }
    for (const c of text.trim().split(/\s+/).filter(Boolean)) {
      let cmd = "";
      try { cmd = fs.readFileSync(`/proc/${c}/cmdline`, "utf8").split("\0").join(" "); } catch { continue; }
      out.push({ pid: Number(c), cmd });
    }
  }
  return out;
}

// Whether a process still runs (a zombie waiting for its new parent counts as ended).
function running(p) {
  try {
    const stat = fs.readFileSync(`/proc/${p.pid}/stat`, "utf8");
    const state = stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3);
    const cmd = fs.readFileSync(`/proc/${p.pid}/cmdline`, "utf8").split("\0").join(" ");
    return state !== "Z" && cmd === p.cmd;
  } catch { return false; }
}

const steps = [];
function step(name, fn) { steps.push([name, fn]); }

let transport, client, proc;
try {
  const [, simURL] = await start([path.join(BIN, "orvik-remote-sim"), "--addr", "127.0.0.1:0"], /^orvik-remote-sim (\S+)\n/m);
  const sim = (method, p, body) => fetch(simURL + p, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  const events = async (device, since, wait = 0) =>
    (await sim("GET", `/_sim/devices/${device}/events?since=${since}&wait_ms=${wait}`)).json();
  // A device that sends H.264, so that the agent runs an ffmpeg decoder for it.
  assert.equal((await sim("POST", "/_sim/devices", {
    id: "444000111", name: "Sim Video", platform: "linux", w: 640, h: 400, passcode: "1357", iters: 1000, h264: true,
  })).status, 200);
  // A device that gives no element list: texts are found by recognition only.
  assert.equal((await sim("POST", "/_sim/devices", {
    id: "444000222", name: "Sim Plain", platform: "linux", w: 800, h: 600, passcode: "2468", iters: 1000,
  })).status, 200);
  assert.equal((await sim("POST", "/_sim/devices/444000222/faults", { no_elements: true })).status, 200);

  // A state file written by a serve that runs already: mcp takes its token and leaves it alone.
  const state = path.join(tmp, "state");
  fs.mkdirSync(state, { mode: 0o700 });
  const stateFile = path.join(state, "orvik-remote-agent.json");
  const stateText = JSON.stringify({ addr: "127.0.0.1:7900", token: "tok-of-the-running-serve", version: "0.3.19", pid: 1 }, null, 2) + "\n";
  fs.writeFileSync(stateFile, stateText, { mode: 0o600 });

  transport = new StdioClientTransport({
    command: path.join(BIN, "orvik-remote-agent"),
    args: ["mcp", "--server", simURL, "--state", state, "--ocr", OCR],
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr.on("data", (d) => { stderr += d; });
  client = new Client({ name: "orvik-test", version: "1.0.0" });
  await client.connect(transport);
  proc = transport._process;
  const [, pageURL] = await until("the status page line", () => stderr.match(/画面:\s+(http:\/\/\S+)\n/));
  const page = new URL(pageURL);
  const call = async (name, args, opts) => client.callTool({ name, arguments: args }, undefined, opts);
  const ok = (r) => { assert.ok(!r.isError, JSON.stringify(r.content)); return r.structuredContent; };
  const imageOf = (r) => {
    const img = r.content.find((c) => c.type === "image");
    assert.ok(img, "an image block");
    assert.equal(img.mimeType, "image/jpeg");
    return jpegSize(Buffer.from(img.data, "base64"));
  };
  let sid = "";

  step("standard output carries protocol messages only; the state file's token is used and never printed", async () => {
    assert.equal(page.search, "", "the status page line carries no token");
    assert.ok(!stderr.includes("tok-of-the-running-serve"), "the token is not printed");
    assert.ok(stderr.includes(`トークン: ${stateFile} の "token"\n`), stderr);
    assert.equal(page.hostname, "127.0.0.1");
    assert.notEqual(page.port, "7900");
    assert.equal((await fetch(page.origin + "/healthz")).status, 200);
    assert.equal(fs.readFileSync(stateFile, "utf8"), stateText, "the state file is not written");
    // The handshake went through the SDK, which takes nothing but JSON-RPC lines.
    assert.deepEqual(client.getServerVersion(), { name: "orvik-remote-agent", title: "Orvik Remote for Agent", version: "0.3.19" });
    assert.ok(client.getServerCapabilities().tools);
  });

  step("the tools come in their fixed order, each with both schemas", async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ["open_session", "close_session", "list_sessions", "screenshot", "computer",
      "act", "find", "elements", "read_text", "wait_for", "clipboard_get", "clipboard_set", "save_template", "set_display"]);
    for (const t of tools) {
      assert.ok(t.description.length > 40, t.name);
      assert.equal(t.inputSchema.type, "object", t.name);
      assert.equal(t.outputSchema.type, "object", t.name);
    }
  });

  step("the schemas compile under a strict validator; every field is described; tools say what they change", async () => {
    const { tools } = await client.listTools();
    // strictRequired is left off: a failed call's shape is an anyOf branch that only requires
    // members the schema defines beside it.
    const ajv = new Ajv({ strict: true, strictTypes: false, strictRequired: false, allErrors: true });
    const undescribed = [];
    // Every property of every schema, however deep, carries a description.
    const walk = (schema, where) => {
      if (!schema || typeof schema !== "object") return;
      for (const [k, v] of Object.entries(schema.properties || {})) {
        if (!v.description) undescribed.push(`${where}.${k}`);
        walk(v, `${where}.${k}`);
      }
      if (schema.items) walk(schema.items, `${where}[]`);
      for (const key of ["oneOf", "anyOf", "allOf"]) (schema[key] || []).forEach((b, i) => walk(b, `${where}<${key}${i}>`));
    };
    for (const t of tools) {
      ajv.compile(t.inputSchema);
      ajv.compile(t.outputSchema);
      walk(t.inputSchema, `${t.name}.in`);
      walk(t.outputSchema, `${t.name}.out`);
      assert.equal(typeof t.annotations?.readOnlyHint, "boolean", t.name);
    }
    assert.deepEqual(undescribed, []);
    const hints = Object.fromEntries(tools.map((t) => [t.name, t.annotations]));
    for (const n of ["list_sessions", "screenshot", "find", "elements", "read_text", "wait_for", "clipboard_get"])
      assert.equal(hints[n].readOnlyHint, true, n);
    for (const n of ["act", "computer", "close_session", "clipboard_set", "open_session"]) assert.equal(hints[n].readOnlyHint, false, n);
    assert.equal(hints.close_session.destructiveHint, true);
    // The two shapes of an act item are told apart: every example fits exactly one of them.
    const act = tools.find((t) => t.name === "act");
    const item = ajv.compile(act.inputSchema.properties.actions.items);
    const [computerShape, ownShape] = act.inputSchema.properties.actions.items.oneOf.map((s) => ajv.compile(s));
    const examples = [
      [{ type: "click", x: 1, y: 2 }, "computer"], [{ type: "click", x: 1, y: 2, button: "right" }, "computer"],
      [{ type: "scroll", x: 1, y: 2, scroll_y: 300 }, "computer"], [{ type: "type", text: "hi" }, "computer"],
      [{ type: "keypress", keys: ["CTRL", "S"] }, "computer"], [{ type: "move", x: 3, y: 4 }, "computer"],
      [{ type: "click", text: "OK" }, "own"], [{ type: "click", ref: "e3" }, "own"], [{ type: "text", text: "hi" }, "own"],
      [{ type: "key", code: "Enter" }, "own"], [{ type: "scroll", x: 1, y: 1, dy: 3 }, "own"],
      [{ type: "click", template: "icon", threshold: 0.8 }, "own"],
    ];
    for (const [ex, shape] of examples) {
      assert.ok(item(ex), JSON.stringify(ex) + JSON.stringify(item.errors));
      assert.equal(computerShape(ex), shape === "computer", JSON.stringify(ex));
      assert.equal(ownShape(ex), shape === "own", JSON.stringify(ex));
    }
    for (const bad of [{ type: "click", text: "OK", x: 1, button: "left" }, { type: "move", dx: 1 }, { type: "tap" },
      { type: "click", x: 1, y: 1, dy: 2 }])
      assert.equal(item(bad), false, JSON.stringify(bad));
  });

  step("open_session returns with the first picture there", async () => {
    const r = ok(await call("open_session", { device: "123456789", passcode: "246810" }));
    assert.match(r.sid, /^\S{8}$/);
    assert.equal(r.platform, "windows");
    assert.equal(r.width, 1280);
    assert.equal(r.height, 800);
    assert.equal(r.monitors.length, 1);
    sid = r.sid;
  });

  step("the same tools over POST /mcp with the API token; the HTTP rules of the endpoint", async () => {
    const url = new URL("/mcp", page.origin);
    const token = "tok-of-the-running-serve";
    const viaHttp = new Client({ name: "orvik-test-http", version: "1.0.0" });
    await viaHttp.connect(new StreamableHTTPClientTransport(url, { requestInit: { headers: { Authorization: "Bearer " + token } } }));
    const listed = (await viaHttp.callTool({ name: "list_sessions", arguments: {} })).structuredContent;
    assert.deepEqual(listed.sessions.map((s) => s.sid), [sid], "the sessions of the stdio client");
    await viaHttp.close();
    const post = (headers, body) => fetch(url, { method: "POST", headers: { "Content-Type": "application/json", ...headers }, body });
    const ping = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" });
    const auth = { Authorization: "Bearer " + token };
    assert.equal((await post({}, ping)).status, 401, "the token is required");
    const fromPage = await post({ ...auth, Origin: "http://evil.example" }, ping);
    assert.equal(fromPage.status, 403, "a page of another origin is refused");
    assert.equal((await fromPage.json()).error.code, -32600);
    assert.equal((await post({ ...auth, Origin: "http://localhost:5173" }, ping)).status, 200);
    const note = await post(auth, JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }));
    assert.equal(note.status, 202);
    assert.equal(await note.text(), "");
    assert.equal((await fetch(url, { headers: auth })).status, 405, "no GET stream");
    assert.equal((await fetch(url, { method: "DELETE", headers: auth })).status, 405, "no sessions to end");
    const bad = await post(auth, "{not json");
    assert.equal(bad.status, 400);
    assert.equal((await bad.json()).error.code, -32700);
  });

  step("a screenshot fits the maxima with the aspect kept", async () => {
    const r = await call("screenshot", { sid, max_width: 640, max_height: 480 });
    const s = ok(r);
    assert.deepEqual(imageOf(r), { w: 640, h: 400 });
    assert.equal(s.width, 640);
    assert.equal(s.height, 400);
    assert.equal(s.scale, 0.5);
    assert.equal(s.source_width, 1280);
    const big = await call("screenshot", { sid });  // default 1280 x 800: never enlarged
    assert.deepEqual(imageOf(big), { w: 1280, h: 800 });
  });

  step("looks through computer answer from the latest frame at once; cursor_position sends no picture", async () => {
    ok(await call("screenshot", { sid, max_width: 640, max_height: 400 }));
    const shot = await call("computer", { sid, action: "screenshot" });
    const s = ok(shot);
    assert.ok(s.waited_ms < 300, `waited ${s.waited_ms} ms: a look does not wait for the screen to settle`);
    assert.equal(s.timings.settle, undefined, JSON.stringify(s.timings));
    assert.deepEqual(imageOf(shot), { w: 640, h: 400 });
    const cur = await call("computer", { sid, action: "cursor_position" });
    const c = ok(cur);
    assert.ok(c.waited_ms < 300, String(c.waited_ms));
    assert.equal(typeof c.cursor.x, "number");
    assert.equal(cur.content.filter((b) => b.type === "image").length, 0, "no picture for cursor_position");
    assert.equal(c.screenshot, undefined);
    const zoom = await call("computer", { sid, action: "zoom", region: [0, 0, 160, 100] });
    assert.ok(ok(zoom).waited_ms < 2000);
    assert.equal(ok(zoom).timings.settle, undefined);
    imageOf(zoom);
    // A change without a settle: settle_ms 0 answers at once, with the picture as it is.
    const quick = ok(await call("computer", { sid, action: "mouse_move", coordinate: [5, 5], settle_ms: 0 }));
    assert.equal(quick.timings.settle, undefined);
    assert.equal(quick.settled, false);
    const none = await call("computer", { sid, action: "mouse_move", coordinate: [6, 6], screenshot: false });
    assert.equal(none.content.filter((b) => b.type === "image").length, 0);
    assert.ok(ok(none).timings.settle >= 0, "a change waits for the screen by default");
  });

  step("computer left_click in a half-size picture lands on the mapped device pixel", async () => {
    ok(await call("screenshot", { sid, max_width: 640, max_height: 400 }));
    const since = (await events("123456789", 0)).next;
    const r = await call("computer", { sid, action: "left_click", coordinate: [321, 211] });
    const s = ok(r);
    assert.equal(s.ok, true);
    assert.equal(typeof s.settled, "boolean");
    assert.ok(s.timings.send >= 0, JSON.stringify(s.timings));
    assert.deepEqual(imageOf(r), { w: 640, h: 400 }, "the settled screenshot keeps the model's size");
    assert.equal(s.screenshot.width, 640);
    const got = await events("123456789", since, 2000);
    const down = got.events.find((e) => e.kind === "input" && e.msg.t === "md");
    assert.ok(down, JSON.stringify(got.events.map((e) => e.msg)));
    assert.deepEqual([down.msg.x, down.msg.y], [642, 422]);
  });

  step("act clicks a button by its name, the device receives it, until waits for the result", async () => {
    // The model's picture is 640 x 400 (set by the steps before): positions come back in it.
    const since = (await events("123456789", 0)).next;
    const r = await call("act", { sid, actions: [{ type: "click", text: "OK" }], until: { text: "Clicked OK", timeout_ms: 10000 } });
    const s = ok(r);
    assert.equal(s.hits.length, 1);
    assert.equal(s.hits[0].via, "struct");
    assert.equal(s.hits[0].matched, "OK");
    assert.equal(s.until.met, true);
    assert.equal(s.until.timed_out, false);
    assert.equal(s.until.where.layer, "element");
    assert.ok(s.timings.until >= 0 && s.timings.screenshot >= 0, JSON.stringify(s.timings));
    assert.deepEqual(imageOf(r), { w: 640, h: 400 });
    const got = await events("123456789", since, 2000);
    const down = got.events.find((e) => e.kind === "input" && e.msg.t === "md");
    assert.ok(down);
    // Where the element list puts the OK button, in device pixels.
    const els = ok(await call("elements", { sid }));
    const okButton = els.items.find((e) => e.name === "OK");
    assert.ok(Math.abs(down.msg.x / 2 - (okButton.x + okButton.w / 2)) <= 1, `${down.msg.x} vs ${JSON.stringify(okButton)}`);
    assert.ok(Math.abs(s.hits[0].x - down.msg.x / 2) <= 1, "hits are in the model's picture");
  });

  step("wait_for a text: element names first, exact honoured, gone and timed_out said plainly", async () => {
    const there = ok(await call("wait_for", { sid, text: "Clicked OK", timeout_ms: 5000 }));
    assert.equal(there.met, true);
    assert.equal(there.where.layer, "element");
    assert.ok(there.waited_ms < 2000, String(there.waited_ms));
    const part = ok(await call("wait_for", { sid, text: "Click", timeout_ms: 1000 }));
    assert.equal(part.met, true, "the beginning of a name is enough without exact");
    const exact = ok(await call("wait_for", { sid, text: "Click", exact: true, timeout_ms: 1000 }));
    assert.equal(exact.met, false, "with exact, neither a part of a name nor of a word is");
    assert.equal(exact.timed_out, true);
    const gone = ok(await call("wait_for", { sid, text: "Nothing like this", gone: true, timeout_ms: 5000 }));
    assert.equal(gone.met, true);
    assert.equal(gone.timed_out, false);
  });

  step("on a device without elements a text is found by recognition", async () => {
    // The id as a number, as models often write it.
    const plain = ok(await call("open_session", { device: 444000222, passcode: "2468" }));
    assert.equal(plain.device, "444000222");
    const r = ok(await call("wait_for", { sid: plain.sid, text: "Ready", timeout_ms: 20000 }));
    assert.equal(r.met, true, JSON.stringify(r));
    assert.equal(r.where.layer, "text");
    ok(await call("close_session", { sid: plain.sid }));
  });

  step("clipboard round trip", async () => {
    const text = "héllo MCP — 日本語";
    assert.equal(ok(await call("clipboard_set", { sid, text })).ok, true);
    assert.equal(ok(await call("clipboard_get", { sid })).text, text);
  });

  step("an unknown sid is a tool error in English with its code; wrong arguments are tool errors naming the member", async () => {
    const r = await call("screenshot", { sid: "nosuch00" });
    assert.equal(r.isError, true);
    assert.match(r.content[0].text, /^No session with this id exists.* \(session_not_found\) \u2014 その接続はありません/);
    assert.equal(r.structuredContent.code, "session_not_found");
    const cases = [
      ["screenshot", { max_width: 640 }, /missing required property "sid"/, "missing_member"],
      ["screenshot", { sid, max_width: "wide" }, /max_width: expected integer, got string "wide"/, "bad_request"],
      ["screenshot", { sid, colour: true }, /unknown property "colour" \(known: sid, max_width, max_height, region\)/, "bad_request"],
      ["open_session", { device: true }, /device: expected string or integer, got boolean/, "bad_request"],
      ["computer", { sid, action: "hover" }, /action: expected one of "key"/, "bad_request"],
      ["act", { sid, actions: [{ type: "click", text: "OK", x: 1, button: "left" }] }, /actions\[0\]: .*button: expected integer/, "bad_request"],
      ["act", { sid, actions: [{ type: "tap", x: 1, y: 1 }] }, /actions\[0\]\.type: expected one of "click", "double_click"/, "bad_request"],
      ["wait_for", { sid, text: "x", timeout_ms: -1 }, /timeout_ms: must be at least 0/, "bad_request"],
      ["save_template", { sid, name: "a b", x: 0, y: 0, w: 4, h: 4 }, /name: must match/, "bad_request"],
    ];
    for (const [tool, args, why, code] of cases) {
      const res = await call(tool, args);
      assert.equal(res.isError, true, `${tool} ${JSON.stringify(args)}`);
      assert.match(res.content[0].text, why, res.content[0].text);
      assert.ok(res.content[0].text.includes(`(${code}) \u2014 arguments of ${tool}: `), res.content[0].text);
      assert.equal(res.structuredContent.code, code);
    }
    // An unknown tool is the caller's fault, not the model's: a protocol error.
    await assert.rejects(call("no_such_tool", {}), (e) => e.code === -32602);
  });

  step("a misspelt target fails with the nearest candidates; a wait that times out names them too", async () => {
    ok(await call("screenshot", { sid, max_width: 640, max_height: 400 }));
    const since = (await events("123456789", 0)).next;
    const r = await call("act", { sid, actions: [{ type: "click", text: "Cancle" }] });
    assert.equal(r.isError, true);
    assert.match(r.content[0].text, /\(target_not_found\) \u2014 actions\[0\]: /);
    const cands = r.structuredContent.candidates;
    const cancel = cands.find((c) => c.layer === "element" && c.name === "Cancel");
    assert.ok(cancel, JSON.stringify(cands));
    assert.ok(cancel.score >= 0.6 && cancel.score < 1, JSON.stringify(cancel));
    assert.ok(Math.abs(cancel.cx - (cancel.x + cancel.w / 2)) <= 1, JSON.stringify(cancel));
    assert.ok(cands.filter((c) => c.layer === "element").length <= 5);
    assert.ok(cands.some((c) => c.layer === "text" && /Cancel/.test(c.name)), JSON.stringify(cands));
    // The candidate's centre is in the model's picture and clicks the button.
    const fixed = ok(await call("act", { sid, actions: [{ type: "click", x: cancel.cx, y: cancel.cy }], until: { text: "Cancelled", timeout_ms: 5000 } }));
    assert.equal(fixed.until.met, true);
    const w = ok(await call("wait_for", { sid, text: "Cancle", exact: true, timeout_ms: 500 }));
    assert.equal(w.met, false);
    assert.ok(w.candidates.some((c) => c.name === "Cancel"), JSON.stringify(w.candidates));
    const elementScores = w.candidates.filter((c) => c.layer === "element").map((c) => c.score);
    assert.deepEqual(elementScores, [...elementScores].sort((a, b) => b - a), "best first");
    // An unknown key code is refused before anything is sent.
    const mark = (await events("123456789", 0)).next;
    const key = await call("act", { sid, actions: [{ type: "key", code: "Entr" }] });
    assert.equal(key.isError, true);
    assert.equal(key.structuredContent.code, "unknown_key");
    assert.match(key.content[0].text, /actions\[0\]: 知らないキーの名前です: Entr/);
    await sleep(200);
    const after = await events("123456789", mark);
    assert.equal(after.events.filter((e) => e.kind === "input").length, 0, "nothing was sent");
    assert.ok(since <= mark);
  });

  step("elements carry references that stay while the element does; a reference is a target after the screen changed elsewhere", async () => {
    ok(await call("screenshot", { sid, max_width: 640, max_height: 400 }));
    const first = ok(await call("elements", { sid }));
    const save = first.items.find((e) => e.name === "Save");
    assert.match(save.ref, /^e\d+$/);
    assert.equal(save.role, "button");
    assert.equal(save.raw_role, "button");
    const field = first.items.find((e) => e.name === "Name" && e.raw_role === "edit");
    assert.equal(field.role, "textbox", "the desktop's roles in the one vocabulary");
    assert.equal(new Set(first.items.map((e) => e.ref)).size, first.items.length, "one reference per element");
    // Elsewhere on the screen: a row of the list is selected and the status line changes.
    const row = first.items.find((e) => e.name === "Item 2");
    assert.equal(row.selected, false);
    ok(await call("act", { sid, actions: [{ type: "click", ref: row.ref }], until: { text: "Selected Item 2", timeout_ms: 5000 } }));
    const second = ok(await call("elements", { sid }));
    assert.equal(second.items.find((e) => e.name === "Item 2").selected, true);
    assert.equal(second.items.find((e) => e.name === "Save").ref, save.ref, "the same element keeps its reference");
    const since = (await events("123456789", 0)).next;
    const r = ok(await call("act", { sid, actions: [{ type: "click", ref: save.ref }], until: { text: "Saved", exact: true, timeout_ms: 5000 } }));
    assert.equal(r.hits[0].via, "ref");
    assert.equal(r.hits[0].matched, "Save");
    assert.equal(r.until.met, true);
    const got = await events("123456789", since, 2000);
    const down = got.events.find((e) => e.kind === "input" && e.msg.t === "md");
    assert.ok(Math.abs(down.msg.x / 2 - (save.x + save.w / 2)) <= 1, `${down.msg.x} vs ${JSON.stringify(save)}`);
    const gone = await call("act", { sid, actions: [{ type: "click", ref: "e99999" }] });
    assert.equal(gone.isError, true);
    assert.equal(gone.structuredContent.code, "target_not_found");
  });

  step("the computer tool takes a reference where a coordinate goes; a stale one names the nearest elements with theirs", async () => {
    ok(await call("screenshot", { sid, max_width: 640, max_height: 400 }));
    const items = ok(await call("elements", { sid })).items;
    const row = items.find((e) => e.name === "Item 3");
    const since = (await events("123456789", 0)).next;
    const r = ok(await call("computer", { sid, action: "left_click", ref: row.ref, screenshot: false }));
    assert.equal(r.ok, true);
    const got = await events("123456789", since, 2000);
    const down = got.events.find((e) => e.kind === "input" && e.msg.t === "md");
    assert.ok(Math.abs(down.msg.x / 2 - (row.x + row.w / 2)) <= 1 && Math.abs(down.msg.y / 2 - (row.y + row.h / 2)) <= 1,
      `${JSON.stringify(down.msg)} vs ${JSON.stringify(row)}`);
    // A reference and a coordinate together are refused before anything is sent.
    const both = await call("computer", { sid, action: "left_click", ref: row.ref, coordinate: [1, 1] });
    assert.equal(both.isError, true);
    assert.equal(both.structuredContent.code, "bad_request");
    // An element whose name changed is another element: its old reference is stale.
    ok(await call("act", { sid, actions: [{ type: "click", ref: items.find((e) => e.name === "Item 2").ref }], until: { text: "Selected Item 2", timeout_ms: 5000 } }));
    const status = ok(await call("elements", { sid })).items.find((e) => e.name === "Selected Item 2");
    assert.ok(status);
    ok(await call("act", { sid, actions: [{ type: "click", ref: items.find((e) => e.name === "Item 1").ref }], until: { text: "Selected Item 1", timeout_ms: 5000 } }));
    const stale = await call("computer", { sid, action: "left_click", ref: status.ref });
    assert.equal(stale.isError, true);
    assert.equal(stale.structuredContent.code, "target_not_found");
    assert.match(stale.content[0].text, new RegExp(`${status.ref} は今の画面にありません`));
    const cands = stale.structuredContent.candidates;
    assert.ok(cands.length >= 1 && cands.length <= 5, JSON.stringify(cands));
    assert.ok(cands.every((c) => c.layer === "element" && /^e\d+$/.test(c.ref)), JSON.stringify(cands));
    assert.ok(cands.some((c) => /^Selected Item 1$/.test(c.name)), JSON.stringify(cands));
    const never = await call("computer", { sid, action: "left_click", ref: "e99999" });
    assert.equal(never.structuredContent.code, "target_not_found");
    assert.equal(never.structuredContent.candidates, undefined);
  });

  step("read_text answers lines without noise by default, every word on request", async () => {
    const compact = ok(await call("read_text", { sid }));
    assert.ok(compact.lines.length > 0);
    assert.equal(compact.words, undefined);
    for (const l of compact.lines) assert.ok(l.text.length > 0 && l.w > 0 && l.h > 0, JSON.stringify(l));
    assert.ok(compact.lines.some((l) => /\bOK\b/.test(l.text)), compact.text);
    const full = ok(await call("read_text", { sid, words: true }));
    assert.ok(full.words.length >= compact.count);
    // Only weak words and marks are left out: every confident word with a letter is kept.
    const kept = compact.text.split(/\s+/);
    const lost = full.words.filter((w) => w.conf >= 70 && /[\p{L}\p{N}]/u.test(w.text) && !kept.includes(w.text));
    assert.deepEqual(lost, []);
    assert.equal(full.words.length - compact.count, compact.dropped);
    assert.ok(JSON.stringify(compact).length < JSON.stringify(full).length);
  });

  step("cancellation ends a long wait_for: the device is asked for no more pictures", async () => {
    const ac = new AbortController();
    const t0 = Date.now();
    const pending = call("wait_for", { sid, text: "A text that never comes", timeout_ms: 60000 }, { signal: ac.signal });
    // Recognition runs: the device is asked for a still of its screen.
    let since = (await events("123456789", 0)).next;
    await until("a still request", async () => {
      const got = await events("123456789", since, 1000);
      return got.events.some((e) => e.kind === "ctrl" && e.msg.t === "still");
    }, 15000);
    ac.abort();
    await assert.rejects(pending);
    await sleep(1000);  // a recognition under way when the cancel came may finish its look
    since = (await events("123456789", 0)).next;
    await sleep(2500);
    const later = await events("123456789", since);
    assert.equal(later.events.filter((e) => e.kind === "ctrl" && e.msg.t === "still").length, 0,
      "no more looks after the cancel");
    assert.equal(childrenOf(proc.pid).filter((c) => c.cmd.includes("tesseract")).length, 0, "no recognition left running");
    // The server answers at once afterwards.
    const t1 = Date.now();
    ok(await call("list_sessions", {}));
    assert.ok(Date.now() - t1 < 1000);
    assert.ok(Date.now() - t0 < 20000);
  });

  step("closing standard input ends the process with status 0 and no ffmpeg or OCR child left", async () => {
    const video = ok(await call("open_session", { device: "444000111", passcode: "1357" }));
    assert.equal(video.width, 640);
    // A wait that keeps the recognition busy while the input closes.
    call("wait_for", { sid: video.sid, text: "A text that never comes", timeout_ms: 60000 }).catch(() => {});
    const kids = await until("an ffmpeg and a recognition child", () => {
      const k = childrenOf(proc.pid);
      return k.some((c) => c.cmd.includes("ffmpeg")) && k.some((c) => c.cmd.includes("tesseract")) ? k : null;
    }, 20000);
    const exited = new Promise((resolve) => proc.once("exit", (code, signal) => resolve({ code, signal })));
    const t0 = Date.now();
    proc.stdin.end();
    const how = await exited;
    assert.deepEqual(how, { code: 0, signal: null });
    assert.ok(Date.now() - t0 < 8000, `exit took ${Date.now() - t0} ms`);
    await sleep(200);
    const left = kids.filter(running);
    assert.deepEqual(left, [], "children left running");
    // The device saw its session end.
    const list = await (await sim("GET", "/_sim/devices/444000111")).json();
    assert.equal((list.viewers || []).length, 0, JSON.stringify(list.viewers));
  });

  for (const [name, fn] of steps) {
    try {
      await fn();
      passed++;
      console.log(`ok - ${name}`);
    } catch (e) {
      failed = true;
      console.log(`not ok - ${name}\n  ${String(e && e.stack || e).split("\n").join("\n  ")}`);
    }
  }
} catch (e) {
  failed = true;
  console.log(`not ok - set-up\n  ${e && e.stack || e}`);
} finally {
  try { if (proc && proc.exitCode === null) proc.kill("SIGKILL"); } catch {}
  for (const p of children) p.kill("SIGTERM");
  fs.rmSync(tmp, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed ? "some failed" : "all passed"}`);
process.exit(failed ? 1 : 0);
