// Screenshots of an X display: `xwd` grabs the screen (or one window), and this turns its
// ZPixmap dump (24/32 bits per pixel, as Xvfb gives) into a PNG file.
import { spawnSync } from 'node:child_process';
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname } from 'node:path';
import { deflateSync, crc32 } from 'node:zlib';

function crc(buf) {
  if (crc32) return crc32(buf) >>> 0;
  let c, table = [];
  for (let n = 0; n < 256; n++) { c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; table[n] = c >>> 0; }
  c = 0xffffffff;
  for (const b of buf) c = table[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const c = Buffer.alloc(4); c.writeUInt32BE(crc(td));
  return Buffer.concat([len, td, c]);
}

export function xwdToPng(xwd) {
  const u = (o) => xwd.readUInt32BE(o);
  const headerSize = u(0), width = u(16), height = u(20), byteOrder = u(28), bpp = u(44), bytesPerLine = u(48);
  const ncolors = u(76);
  const offset = headerSize + ncolors * 12;
  if (bpp !== 32 && bpp !== 24) throw new Error(`unsupported xwd depth ${bpp}`);
  const step = bpp / 8;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 3 + 1)] = 0;
    for (let x = 0; x < width; x++) {
      const p = offset + y * bytesPerLine + x * step;
      const v = byteOrder === 0 ? xwd.readUInt32LE(p) : xwd.readUInt32BE(p);
      const o = y * (width * 3 + 1) + 1 + x * 3;
      raw[o] = (v >> 16) & 0xff; raw[o + 1] = (v >> 8) & 0xff; raw[o + 2] = v & 0xff;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0); ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 2; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// xwd walks every window under the one grabbed to learn their visuals; a window that closes
// during the walk (a tooltip, a web view's helper) fails the grab with BadWindow, so try again.
function grab(args) {
  for (let attempt = 1; ; attempt++) {
    const r = spawnSync('xwd', args, { maxBuffer: 256 << 20, timeout: 20_000 });
    if (r.status === 0) return r.stdout;
    if (attempt >= 5 || !String(r.stderr).includes('BadWindow')) throw new Error(`xwd failed: ${r.stderr}`);
  }
}

// Grabs the root window (or `windowId`) of $DISPLAY into `file`; returns the PNG's size.
export function screenshot(file, windowId) {
  const args = windowId ? ['-silent', '-id', String(windowId)] : ['-silent', '-root'];
  const r = { stdout: grab(args) };
  mkdirSync(dirname(file), { recursive: true });
  const png = xwdToPng(r.stdout);
  writeFileSync(file, png);
  return { width: r.stdout.readUInt32BE(16), height: r.stdout.readUInt32BE(20), bytes: png.length, png };
}

// The colour of one pixel of the root window of $DISPLAY, as [r, g, b].
export function pixelAt(x, y) {
  const xwd = grab(['-silent', '-root']);
  const u = (o) => xwd.readUInt32BE(o);
  const step = u(44) / 8;
  const p = u(0) + u(76) * 12 + y * u(48) + x * step;
  const v = u(28) === 0 ? xwd.readUInt32LE(p) : xwd.readUInt32BE(p);
  return [(v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff];
}
