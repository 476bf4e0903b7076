// Starts the server of an unpacked bundle the way a host does, for the checks of
// scripts/check-package.sh: the manifest's mcp_config with the platform's override merged
// in, ${__dirname} replaced by the bundle's folder, and ${user_config.NAME} by the values
// given or else the manifest's defaults. A placeholder without a value stays as written, as
// hosts leave it. The server gets only the manifest's environment besides PATH and HOME, and
// this process's standard streams; its exit status becomes this one's.
// Usage: node host-launch.mjs BUNDLE_DIR PLATFORM [NAME=VALUE...]
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const [dir, platform, ...settings] = process.argv.slice(2);
if (!dir || !platform) {
  console.error('usage: node host-launch.mjs BUNDLE_DIR PLATFORM [NAME=VALUE...]');
  process.exit(2);
}
const bundle = resolve(dir);
const manifest = JSON.parse(readFileSync(join(bundle, 'manifest.json'), 'utf8'));
const config = { ...manifest.server.mcp_config };
const override = config.platform_overrides?.[platform];
if (override) {
  config.command = override.command ?? config.command;
  config.args = override.args ?? config.args;
  config.env = { ...config.env, ...override.env };
}

const values = { __dirname: bundle, HOME: process.env.HOME ?? '' };
for (const [name, option] of Object.entries(manifest.user_config ?? {})) {
  if (option.default !== undefined) values[`user_config.${name}`] = String(option.default);
}
for (const setting of settings) {
  const at = setting.indexOf('=');
  values[`user_config.${setting.slice(0, at)}`] = setting.slice(at + 1);
}
const substitute = (text) =>
  text.replace(/\$\{([^}]+)\}/g, (whole, name) => (name in values ? values[name] : whole));

const env = { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: process.env.HOME ?? '/' };
for (const [name, value] of Object.entries(config.env ?? {})) env[name] = substitute(value);
const run = spawnSync(substitute(config.command), (config.args ?? []).map(substitute), {
  env,
  stdio: 'inherit',
});
if (run.error) {
  console.error(`cannot start the bundle's server: ${run.error.message}`);
  process.exit(1);
}
process.exit(run.status ?? 1);
