// Node's fs with a globSync that says what it lacks when it is called.
import fs from "node:fs";

export * from "node:fs";
export default fs;
export function globSync() {
  throw new Error("globSync needs Node 22 or newer");
}
