// An independent reader and writer of the settings store's data files (~/velto/.velto/N.dat),
// written from the file format alone so that the app's files are checked against a second
// implementation. CRC-32 comes from Node's zlib.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

export const SEGMENT_SIZE = 8388608;
export const HEADER_SIZE = 42;
export const SETTINGS_BUCKET = 'settingsBucket';
export const FLAG_SET = 1;
export const FLAG_DELETE = 0;
export const DS_KEY_VALUE = 2;
const ID_EPOCH_MS = 1288834974657n;

if (typeof zlib.crc32 !== 'function') {
  throw new Error(`zlib.crc32 needs Node.js 20.15 or newer (this is ${process.version})`);
}
const NODE_NUMBER = 1n;

let lastIdMs = 0n;
let sequence = 0n;

/** A transaction id: milliseconds since the id epoch in bits 22-63, node 1 in bits 12-21, a sequence. */
export function transactionId(nowMs = BigInt(Date.now())) {
  if (nowMs === lastIdMs) sequence = (sequence + 1n) & 0xfffn;
  else sequence = 0n;
  lastIdMs = nowMs;
  return ((nowMs - ID_EPOCH_MS) << 22n) | (NODE_NUMBER << 12n) | sequence;
}

/** Encodes one entry; texts are written as their UTF-8 bytes. */
export function encodeEntry({
  bucket = SETTINGS_BUCKET,
  key,
  value,
  flag = FLAG_SET,
  ttl = 0,
  status = 1,
  ds = DS_KEY_VALUE,
  timestamp = Math.floor(Date.now() / 1000),
  txId = transactionId(),
}) {
  const b = Buffer.from(bucket);
  const k = Buffer.from(key);
  const v = Buffer.from(value);
  const header = Buffer.alloc(HEADER_SIZE);
  header.writeBigUInt64LE(BigInt(timestamp), 4);
  header.writeUInt32LE(k.length, 12);
  header.writeUInt32LE(v.length, 16);
  header.writeUInt16LE(flag, 20);
  header.writeUInt32LE(ttl, 22);
  header.writeUInt32LE(b.length, 26);
  header.writeUInt16LE(status, 30);
  header.writeUInt16LE(ds, 32);
  header.writeBigUInt64LE(BigInt(txId), 34);
  const entry = Buffer.concat([header, b, k, v]);
  entry.writeUInt32LE(zlib.crc32(entry.subarray(4)), 0);
  return entry;
}

/** A whole data file: the entries back to back, then zeros up to the segment size. */
export function encodeDataFile(entries) {
  const file = Buffer.alloc(SEGMENT_SIZE);
  let offset = 0;
  for (const entry of entries) {
    const bytes = Buffer.isBuffer(entry) ? entry : encodeEntry(entry);
    if (offset + bytes.length > SEGMENT_SIZE) throw new Error('entries do not fit into one data file');
    bytes.copy(file, offset);
    offset += bytes.length;
  }
  return file;
}

/** Settings as the app writes them: one committed single-put transaction per pair. */
export function settingsEntries(settings) {
  return Object.entries(settings).map(([key, value]) => ({ key, value }));
}

function isEndMarker(buf, at) {
  return (
    buf.readUInt32LE(at) === 0 && buf.readBigUInt64LE(at + 4) === 0n && buf.readUInt32LE(at + 12) === 0 && buf.readUInt32LE(at + 16) === 0
  );
}

/**
 * Parses the entries of one data file from offset 0 up to the end marker or the end of the
 * data. Each entry reports its crc check instead of throwing, so a test can show exactly
 * which entry is damaged; an entry cut short by the end of the file ends the list with
 * `truncated: true`.
 */
export function parseDataFile(buf) {
  const entries = [];
  let offset = 0;
  while (offset + HEADER_SIZE <= buf.length) {
    if (isEndMarker(buf, offset)) break;
    const keySize = buf.readUInt32LE(offset + 12);
    const valueSize = buf.readUInt32LE(offset + 16);
    const bucketSize = buf.readUInt32LE(offset + 26);
    const size = HEADER_SIZE + bucketSize + keySize + valueSize;
    if (offset + size > buf.length) {
      entries.push({ offset, truncated: true });
      break;
    }
    const entry = buf.subarray(offset, offset + size);
    const crc = entry.readUInt32LE(0);
    const body = HEADER_SIZE;
    entries.push({
      offset,
      size,
      crc,
      crcOk: zlib.crc32(entry.subarray(4)) === crc,
      timestamp: Number(entry.readBigUInt64LE(4)),
      flag: entry.readUInt16LE(20),
      ttl: entry.readUInt32LE(22),
      status: entry.readUInt16LE(30),
      ds: entry.readUInt16LE(32),
      txId: entry.readBigUInt64LE(34),
      bucket: entry.toString('utf8', body, body + bucketSize),
      key: entry.toString('utf8', body + bucketSize, body + bucketSize + keySize),
      value: entry.toString('utf8', body + bucketSize + keySize, size),
    });
    offset += size;
  }
  return { entries, end: offset };
}

/** Numbers of the data files in a store folder, ascending. */
export function dataFileNumbers(dir) {
  return fs
    .readdirSync(dir)
    .filter((name) => /^\d+\.dat$/.test(name))
    .map((name) => Number(name.slice(0, -4)))
    .sort((a, b) => a - b);
}

/** Every entry of every data file of a store folder, in file and offset order. */
export function readStoreEntries(dir) {
  const all = [];
  for (const n of dataFileNumbers(dir)) {
    const { entries } = parseDataFile(fs.readFileSync(path.join(dir, `${n}.dat`)));
    for (const entry of entries) all.push({ file: n, ...entry });
  }
  return all;
}

/**
 * The content a store opens with: committed entries applied in order. Throws on a crc
 * mismatch, as opening a damaged store fails. Returns Map<bucket, Map<key, value>>.
 */
export function readStore(dir) {
  const entries = readStoreEntries(dir).filter((e) => !e.truncated);
  const bad = entries.find((e) => !e.crcOk);
  if (bad) throw new Error(`crc error in ${bad.file}.dat at offset ${bad.offset}`);
  const committed = new Set(entries.filter((e) => e.status === 1).map((e) => e.txId));
  const buckets = new Map();
  for (const e of entries) {
    if (!committed.has(e.txId)) continue;
    if (!buckets.has(e.bucket)) buckets.set(e.bucket, new Map());
    if (e.flag === FLAG_SET) buckets.get(e.bucket).set(e.key, e.value);
    else if (e.flag === FLAG_DELETE) buckets.get(e.bucket).delete(e.key);
  }
  return buckets;
}
