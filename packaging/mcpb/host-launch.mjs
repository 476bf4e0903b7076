// Starts the server of an unpacked bundle the way a host does, for the checks of
// scripts/check-package.sh: the manifest's mcp_config with the platform's override merged
// in, ${__dirname} replaced by the bundle's folder, and ${user_config.NAME} by the values
// given or else the manifest's defaults. A setting of several values (a list default, or
// NAME given more than once) takes the place of an argument that is its placeholder alone
// with one argument per value, none for an empty list. A placeholder without a value stays as
// written, as hosts leave it. The server gets only the manifest's environment besides PATH
// and HOME, and this process's standard streams; its exit status becomes this one's.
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
  if (option.default === undefined) continue;
  values[`user_config.${name}`] = Array.isArray(option.default)
    ? option.default.map(String)
    : String(option.default);
}
const given = new Set();
for (const setting of settings) {
  const at = setting.indexOf('=');
  const name = `user_config.${setting.slice(0, at)}`;
  const value = setting.slice(at + 1);
  const option = manifest.user_config?.[setting.slice(0, at)];
  if (option?.multiple) {
    values[name] = given.has(name) ? [...values[name], value] : [value];
  } else {
    values[name] = value;
  }
  given.add(name);
}
// A list in a text stays a placeholder, as hosts leave it.
const substitute = (text) =>
  text.replace(/\$\{([^}]+)\}/g, (whole, name) =>
    name in values && !Array.isArray(values[name]) ? values[name] : whole,
  );
const expand = (args) =>
  args.flatMap((arg) => {
    const whole = /^\$\{([^}]+)\}$/.exec(arg);
    return whole && Array.isArray(values[whole[1]]) ? values[whole[1]] : [substitute(arg)];
  });

const env = { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: process.env.HOME ?? '/' };
for (const [name, value] of Object.entries(config.env ?? {})) env[name] = substitute(value);
const run = spawnSync(substitute(config.command), expand(config.args ?? []), {
  env,
  stdio: 'inherit',
});
if (run.error) {
  console.error(`cannot start the bundle's server: ${run.error.message}`);
  process.exit(1);
}
process.exit(run.status ?? 1);
