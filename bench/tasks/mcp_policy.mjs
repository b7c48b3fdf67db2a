// The scripted policy through the MCP tools: the official MCP TypeScript SDK client starts
// `orvik-remote-agent mcp` and talks to it over standard input and output, as a model client
// does. Reads a task per line on standard input, answers one JSON line
// {calls, image_bytes, seconds, answer} per task (the same protocol as http_policy.py).
//
// Environment: ORVIK_AGENT_BIN, ORVIK_SIM_URL, ORVIK_OCR, ORVIK_DEVICE, ORVIK_PASSCODE,
// ORVIK_MCP_SDK (the SDK's package folder), ORVIK_MCP_STATE (a folder for the program).
import path from "node:path";
import readline from "node:readline";

const SDK = process.env.ORVIK_MCP_SDK;
const { Client } = await import(path.join(SDK, "dist/esm/client/index.js"));
const { StdioClientTransport } = await import(path.join(SDK, "dist/esm/client/stdio.js"));

const SETTLE_MS = 300;
const SHOT_W = 1024, SHOT_H = 640;  // the model's picture: a downscaled screenshot
const WAIT_MS = 10000;
const READ_TRIES = 4;
const NEAR_ROWS = 160;  // how far below `near` a read looks closer

class StepFailed extends Error {}

const transport = new StdioClientTransport({
  command: process.env.ORVIK_AGENT_BIN,
  args: ["mcp", "--server", process.env.ORVIK_SIM_URL, "--ocr", process.env.ORVIK_OCR,
         "--state", process.env.ORVIK_MCP_STATE],
  stderr: "ignore",
});
const client = new Client({ name: "orvik-task-policy", version: "1.0.0" });
await client.connect(transport);

let calls = 0, imageBytes = 0;

async function call(name, args) {
  calls++;
  const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  for (const c of r.content || []) if (c.type === "image") imageBytes += Buffer.from(c.data, "base64").length;
  if (r.isError) {
    const msg = (r.content || []).map((c) => c.text || "").join(" ");
    throw new StepFailed(`${name}: ${msg.slice(0, 200)}`);
  }
  return r.structuredContent || {};
}

const subst = (v, saved) => {
  if (typeof v === "string") return v.replace(/\$\{(\w+)\}/g, (m, k) => (k in saved ? String(saved[k]) : m));
  if (Array.isArray(v)) return v.map((x) => subst(x, saved));
  if (v && typeof v === "object") return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, subst(x, saved)]));
  return v;
};

async function play(task) {
  const open = await call("open_session", { device: process.env.ORVIK_DEVICE, passcode: process.env.ORVIK_PASSCODE });
  const sid = open.sid;
  const saved = {};
  let answer = null;
  try {
    for (const raw of task.solution) {
      const step = subst(raw, saved);
      if (step.act) {
        const args = { sid, actions: step.act, settle_ms: SETTLE_MS, screenshot: false };
        if (step.until) args.until = { text: step.until, gone: !!step.gone, timeout_ms: WAIT_MS };
        let r;
        for (let attempt = 0; ; attempt++) {
          try {
            r = await call("act", args);
            break;
          } catch (e) {
            // A target not on the screen yet (the application still drawing): look again
            // from the input that failed, as a model would. The tool names it by its place
            // in the list sent (actions[i]).
            const m = /(?:inputs|actions)\[(\d+)\]/.exec(e.message);
            if (!m || attempt === 2) throw e;
            args.actions = args.actions.slice(Number(m[1]));
            await call("screenshot", { sid, max_width: SHOT_W, max_height: SHOT_H });
          }
        }
        if (step.until && r.until && !r.until.met) throw new StepFailed(`act: ${step.until} ${step.gone ? "still there" : "not seen"}`);
      } else if (step.wait_for) {
        const r = await call("wait_for", { sid, text: step.wait_for, gone: !!step.gone, timeout_ms: WAIT_MS });
        if (!r.met) throw new StepFailed(`wait_for: ${step.wait_for}`);
      } else if (step.read) {
        let m = null;
        let text = "";
        for (let i = 0; i < READ_TRIES && !m; i++) {
          if (step.from === "elements") {
            const r = await call("elements", { sid });
            text = (r.items || []).map((e) => [e.name, e.value].filter(Boolean).join(" ")).join(" ");
          } else {
            text = (await call("read_text", { sid })).text || "";
          }
          m = new RegExp(step.read, "i").exec(text);
          if (!m && step.near && step.from !== "elements") {
            // Not in the whole screen's text: look closer, at the rows from the line that
            // holds `near` down (a command's output under the command line).
            const all = await call("read_text", { sid, words: true });
            const hit = (all.words || []).find((w) => (w.text || "").toLowerCase().includes(step.near.toLowerCase()));
            if (hit) {
              const region = { x: 0, y: Math.max(hit.y - 4, 0), w: 100000, h: NEAR_ROWS };
              m = new RegExp(step.read, "i").exec((await call("read_text", { sid, region, words: true })).text || "");
            }
          }
          if (!m) await new Promise((res) => setTimeout(res, 300));
        }
        if (!m) throw new StepFailed(`read: ${step.read} not in the screen's text ${JSON.stringify(text.slice(-300))}`);
        saved[step.save] = m[1].replace(",", ".");
      } else if (step.point) {
        // Look at a downscaled picture, locate the target in its pixels, click there.
        await call("screenshot", { sid, max_width: SHOT_W, max_height: SHOT_H });
        const f = await call("find", { sid, text: step.point, exact: true });
        const layer = (f.layers || []).find((l) => l.found);
        if (!layer) throw new StepFailed(`point: ${step.point} not found`);
        const args = { sid, action: step.action || "left_click", coordinate: [layer.x, layer.y] };
        if (step.key) args.key = step.key;
        await call("computer", args);
      } else if (step.find) {
        await call("find", { sid, text: step.find });
      } else if (step.answer) {
        answer = step.answer;
      } else {
        throw new StepFailed(`unknown step ${JSON.stringify(step)}`);
      }
    }
  } finally {
    await call("close_session", { sid }).catch(() => {});
  }
  return answer;
}

const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  if (!line.trim()) continue;
  const task = JSON.parse(line);
  calls = 0;
  imageBytes = 0;
  const t0 = performance.now();
  const out = {};
  try {
    out.answer = await play(task);
  } catch (e) {
    out.error = `${e.constructor.name}: ${e.message}`.slice(0, 300);
  }
  Object.assign(out, { calls, image_bytes: imageBytes, seconds: (performance.now() - t0) / 1000 });
  process.stdout.write(JSON.stringify(out) + "\n");
}
await client.close();
