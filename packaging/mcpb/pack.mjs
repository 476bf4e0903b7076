// Packs a staged bundle folder into an .mcpb file the same way on every run: the members in
// byte order of their names, each with its Unix mode and the time SOURCE_DATE_EPOCH gives
// (read in the zone TZ names; scripts/package.sh sets UTC), compressed at level 9 with the
// zip library the bundle tool itself uses.
// Usage: node pack.mjs TOOL_DIR STAGE_DIR OUTPUT.mcpb
//   TOOL_DIR holds the node_modules that `npm ci` installed from this folder's lock file.
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [toolDir, stage, output] = process.argv.slice(2);
if (!toolDir || !stage || !output || !process.env.SOURCE_DATE_EPOCH) {
  console.error('usage: SOURCE_DATE_EPOCH=SECONDS node pack.mjs TOOL_DIR STAGE_DIR OUTPUT.mcpb');
  process.exit(2);
}
const { zipSync } = createRequire(join(toolDir, 'package.json'))('fflate');
const mtime = new Date(Number(process.env.SOURCE_DATE_EPOCH) * 1000);

// Every file below the folder, by its path with forward slashes.
function walk(dir, prefix, out) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    const stat = statSync(path);
    if (stat.isDirectory()) {
      walk(path, `${prefix}${name}/`, out);
    } else {
      out.push({ name: `${prefix}${name}`, path, mode: stat.mode & 0o777 });
    }
  }
  return out;
}

const files = walk(stage, '', []).sort((a, b) =>
  Buffer.compare(Buffer.from(a.name), Buffer.from(b.name)),
);
const members = {};
for (const file of files) {
  // Made on Unix (os 3): a regular file and its mode in the upper half of the external
  // attributes.
  const attrs = (0o100000 | file.mode) * 0x10000;
  members[file.name] = [readFileSync(file.path), { os: 3, attrs }];
}
writeFileSync(output, zipSync(members, { level: 9, mtime }));
