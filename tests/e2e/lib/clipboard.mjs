// The clipboard as other programs see it (through xclip), and what the tests
// put on it: texts, and real PNG images of random pixels (noise does not
// compress, so an image of N pixels is about 3N bytes).
import { execFileSync } from 'node:child_process';
import { setTimeout as delay } from 'node:timers/promises';
import { randomBytes } from 'node:crypto';
import zlib from 'node:zlib';

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};

/** A PNG of `width` x `height` random RGB pixels; `level` is zlib's (0 stores, quickly). */
export function noisePng(width, height, level = zlib.constants.Z_DEFAULT_COMPRESSION) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;  // bits per sample
  header[9] = 2;  // RGB
  const rows = [];
  for (let y = 0; y < height; y++) rows.push(Buffer.from([0]), randomBytes(width * 3));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows), { level })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** A PNG of about `bytes` bytes, made quickly. */
export function noisePngOfSize(bytes) {
  const side = Math.ceil(Math.sqrt(bytes / 3));
  return noisePng(side, side, 0);
}

// What a clipboard owner offers about its content rather than content.
export const NOT_CONTENT = new Set(['TARGETS', 'TIMESTAMP', 'MULTIPLE', 'SAVE_TARGETS', 'DELETE']);

/** The clipboard's targets as another program sees them; none when it is empty. */
export function clipboardTargets() {
  try {
    return execFileSync('xclip', ['-o', '-selection', 'clipboard', '-t', 'TARGETS'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] })
      .split('\n').filter(Boolean);
  } catch {
    return null;
  }
}

/** The bytes the clipboard's owner serves for `target`. */
export const clipboardBytes = (target) =>
  execFileSync('xclip', ['-o', '-selection', 'clipboard', '-t', target], { stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 28 });

/** The clipboard's text; null when it holds none. */
export function clipboardText() {
  try {
    return clipboardBytes('UTF8_STRING').toString('utf8');
  } catch {
    return null;
  }
}

/** Puts `text` on the clipboard as the user copies it (xclip stays behind to serve it); resolves once others see it. */
export async function copyText(text, until) {
  execFileSync('xclip', ['-selection', 'clipboard'], { input: text, stdio: ['pipe', 'ignore', 'ignore'] });
  await until(`"${text}" on the clipboard`, () => clipboardText() === text, 20000);
}

/**
 * Waits up to `ms` for the clipboard's text to be `text` again after a paste;
 * whether it came back. Each look fetches the text, and velmora keeps a
 * pasted text while fetches come less than 300 ms apart: it looks less often.
 */
export async function textComesBack(text, ms = 30000) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (clipboardText() === text) return true;
    if (Date.now() > deadline) return false;
    await delay(500);
  }
}
