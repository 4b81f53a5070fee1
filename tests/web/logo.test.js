// The drawn logo: a 256 x 256 RGBA PNG on a rounded square, in the theme's colours only.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const {test} = require('node:test');
const zlib = require('node:zlib');

// Decodes the PNG files the logo writer makes: 8-bit RGBA, scan lines without filtering.
function decode(file) {
  const bytes = fs.readFileSync(file);
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const chunks = {};
  for (let at = 8; at < bytes.length;) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const data = bytes.subarray(at + 8, at + 8 + length);
    assert.equal(bytes.readUInt32BE(at + 8 + length), zlib.crc32(bytes.subarray(at + 4, at + 8 + length)), `${type} checksum`);
    chunks[type] = Buffer.concat([chunks[type] || Buffer.alloc(0), data]);
    at += 12 + length;
  }
  const header = chunks.IHDR;
  const width = header.readUInt32BE(0);
  const height = header.readUInt32BE(4);
  assert.deepEqual([...header.subarray(8)], [8, 6, 0, 0, 0], 'RGBA, 8 bits, not interlaced');
  const raw = zlib.inflateSync(chunks.IDAT);
  assert.equal(raw.length, height * (width * 4 + 1));
  const pixel = (x, y) => {
    assert.equal(raw[y * (width * 4 + 1)], 0, 'scan line not filtered');
    const at = y * (width * 4 + 1) + 1 + x * 4;
    return [...raw.subarray(at, at + 4)];
  };
  return {width, height, pixel};
}

test('the logo is a 256 x 256 picture on a rounded square in ink, green and pink', () => {
  const logo = decode(process.env.QUILL_PNG);
  assert.equal(logo.width, 256);
  assert.equal(logo.height, 256);
  for (const [x, y] of [[0, 0], [255, 0], [0, 255], [255, 255]]) {
    assert.equal(logo.pixel(x, y)[3], 0, `corner ${x},${y} is clear`);
  }
  assert.equal(logo.pixel(128, 2)[3], 255, 'the square reaches the edge between the corners');
  const palette = new Set(['5,7,6', '9,12,11', '57,255,136', '255,46,136']);
  const seen = new Set();
  for (let y = 0; y < 256; ++y) {
    for (let x = 0; x < 256; ++x) {
      const [r, g, b, a] = logo.pixel(x, y);
      if (a === 0) continue;
      assert.equal(a, 255);
      const colour = `${r},${g},${b}`;
      assert.ok(palette.has(colour), `colour ${colour} at ${x},${y} is one of the theme's`);
      seen.add(colour);
    }
  }
  assert.equal(seen.size, palette.size, 'every colour of the picture is used');
});
