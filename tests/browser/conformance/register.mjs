// The conformance suite is built for Node 22, whose "fs" has globSync (the suite uses it only for
// its tier report). On an older Node its "fs" import gets a stand-in that has the name.
import fs from "node:fs";
import { register } from "node:module";

if (!fs.globSync) register("./hooks.mjs", import.meta.url);
