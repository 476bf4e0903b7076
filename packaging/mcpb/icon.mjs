// Draws the bundle's icon, a 512x512 PNG: a page with a check mark on a blue tile.
// Usage: node icon.mjs OUTPUT.png
// The same bytes on every run: the picture is computed, and PNG's deflate stream comes from
// Node's zlib with fixed settings.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const size = 512;
const samples = 4; // per axis, for smooth edges

const tile = [36, 86, 166];
const page = [255, 255, 255];
const fold = [200, 214, 236];
const lines = [168, 182, 204];
const check = [46, 158, 91];

function inRoundedRect(x, y, x0, y0, x1, y1, r) {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  const cx = Math.min(Math.max(x, x0 + r), x1 - r);
  const cy = Math.min(Math.max(y, y0 + r), y1 - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}

function distanceToSegment(x, y, ax, ay, bx, by) {
  const dx = bx - ax;
  const dy = by - ay;
  const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(x - (ax + t * dx), y - (ay + t * dy));
}

// The colour at one point, or null where the tile does not reach.
function colourAt(x, y) {
  if (!inRoundedRect(x, y, 24, 24, 488, 488, 96)) return null;
  // The page, its top right corner folded over.
  const [px0, py0, px1, py1, corner] = [136, 96, 376, 416, 72];
  if (x >= px0 && x <= px1 && y >= py0 && y <= py1) {
    const fromCorner = px1 - x + (y - py0);
    if (fromCorner < corner) return tile;
    if (distanceToSegment(x, y, 196, 318, 246, 366) <= 17 ||
        distanceToSegment(x, y, 246, 366, 334, 252) <= 17) {
      return check;
    }
    if (x >= px1 - corner && y <= py0 + corner) return fold;
    for (const top of [168, 208, 248]) {
      const right = top === 248 ? 280 : 330;
      if (inRoundedRect(x, y, 172, top, right, top + 14, 7)) return lines;
    }
    return page;
  }
  return tile;
}

const raw = Buffer.alloc(size * (size * 4 + 1));
for (let y = 0; y < size; y++) {
  const row = y * (size * 4 + 1);
  raw[row] = 0; // no filter
  for (let x = 0; x < size; x++) {
    let r = 0;
    let g = 0;
    let b = 0;
    let a = 0;
    for (let sy = 0; sy < samples; sy++) {
      for (let sx = 0; sx < samples; sx++) {
        const c = colourAt(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples);
        if (c === null) continue;
        r += c[0];
        g += c[1];
        b += c[2];
        a += 1;
      }
    }
    const at = row + 1 + x * 4;
    if (a > 0) {
      raw[at] = Math.round(r / a);
      raw[at + 1] = Math.round(g / a);
      raw[at + 2] = Math.round(b / a);
    }
    raw[at + 3] = Math.round((255 * a) / (samples * samples));
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

const header = Buffer.alloc(13);
header.writeUInt32BE(size, 0);
header.writeUInt32BE(size, 4);
header[8] = 8; // bits per channel
header[9] = 6; // RGBA
writeFileSync(
  process.argv[2],
  Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]),
);
