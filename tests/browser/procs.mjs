// What the browser and client tests share: starting the programs under test and waiting for a
// condition with a deadline. Every started process is kept in `children`, which each test ends
// at exit.
import { spawn } from "node:child_process";

export const children = [];

// Starts args[0] with the rest as arguments; resolves with the match of `re` on its standard
// output (its start-up line), rejects when it exits first or says nothing for 15 s.
export function start(args, re, env = {}) {
  return new Promise((resolve, reject) => {
    const p = spawn(args[0], args.slice(1), { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
    children.push(p);
    let out = "", err = "";
    const timer = setTimeout(() => reject(new Error(`${args[0]} did not start:\n${out}${err}`)), 15000);
    p.stdout.on("data", (d) => {
      out += d;
      const m = out.match(re);
      if (m) { clearTimeout(timer); resolve(m); }
    });
    p.stderr.on("data", (d) => { err += d; });
    p.on("exit", (code) => { clearTimeout(timer); reject(new Error(`${args[0]} exited ${code}:\n${out}${err}`)); });
  });
}

// Polls fn every 100 ms until it gives a true value (returned), or fails after `limit` ms
// with the last value or error.
export async function until(what, fn, limit = 10000) {
  const end = Date.now() + limit;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) { last = e; }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${last}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
