import fs from 'node:fs';
import path from 'node:path';
import { randomBytes } from 'node:crypto';
import { log } from './log.js';

// Stored files are named by 24 random bytes (48 hex digits), which is also what makes a name
// impossible to guess, followed by at most two short alphanumeric extensions kept from the
// uploaded name (".jpg.enc"), so that the recipient's decrypted copy keeps its extension.
const NAME_PATTERN = /^[0-9a-f]{48}(?:\.[A-Za-z0-9]{1,16}){0,2}$/;
const DISK_NAME_PATTERN = /^[0-9a-f]{48}$/;
const TEMP_PREFIX = '.incoming-';

export function isStoredName(name) {
  return typeof name === 'string' && NAME_PATTERN.test(name);
}

export function storedNameFor(uploadedName) {
  const base = String(uploadedName ?? '')
    .split(/[\\/]/)
    .pop();
  const suffix = /(?:\.[A-Za-z0-9]{1,16}){1,2}$/.exec(base)?.[0] ?? '';
  return randomBytes(24).toString('hex') + suffix;
}

export function extensionOf(name) {
  const match = /\.[A-Za-z0-9]{1,16}$/.exec(name);
  return match ? match[0] : '';
}

export function createFileStore({ dataDir, db, now }) {
  const dir = path.join(dataDir, 'uploads');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });

  // Every path below is built from a name this module made itself; the check is a second line
  // of defence should a name ever come from elsewhere.
  function diskPath(diskName) {
    if (!DISK_NAME_PATTERN.test(diskName)) throw new Error('bad stored file name');
    const full = path.join(dir, diskName);
    if (path.dirname(full) !== dir) throw new Error('bad stored file name');
    return full;
  }

  function unlinkQuietly(file) {
    try {
      fs.rmSync(file, { force: true });
    } catch (err) {
      log('files', `cannot remove ${path.basename(file)}: ${err.code ?? err.message}`);
    }
  }

  function remove(record) {
    if (db.deleteFile(record.name)) unlinkQuietly(diskPath(record.disk_name));
  }

  return {
    dir,

    newTempPath() {
      return path.join(dir, TEMP_PREFIX + randomBytes(12).toString('hex'));
    },

    // Moves a completely received temporary file into the store and records it.
    commit({ tempPath, uploadedName, ownerId, size, ttlMinutes }) {
      const name = storedNameFor(uploadedName);
      const diskName = randomBytes(24).toString('hex');
      fs.renameSync(tempPath, diskPath(diskName));
      const createdAt = now();
      db.insertFile({
        name,
        diskName,
        ownerId,
        size,
        createdAt,
        expiresAt: ttlMinutes === null ? null : createdAt + ttlMinutes * 60_000,
        untilRestart: ttlMinutes === null ? 1 : 0,
      });
      return { name, size };
    },

    // The live record of a stored file, or undefined when there is none or its time is up.
    find(name) {
      if (!isStoredName(name)) return undefined;
      const record = db.fileByName(name);
      if (!record) return undefined;
      if (record.expires_at !== null && record.expires_at <= now()) {
        remove(record);
        return undefined;
      }
      return record;
    },

    mayRead(record, userId) {
      return record.owner_id === userId || db.hasGrant(record.name, userId);
    },

    grant(name, ownerId, userId) {
      const record = db.fileByName(name);
      if (record && record.owner_id === ownerId) db.grant(name, userId);
    },

    pathOf: (record) => diskPath(record.disk_name),
    remove,

    sweep() {
      const expired = db.expiredFiles(now());
      for (const record of expired) remove(record);
      if (expired.length > 0) log('files', `removed ${expired.length} expired file(s)`);
      return expired.length;
    },

    // At start: files kept "until the server restarts" go, and so does anything on disk that
    // the database does not know (an upload cut short by a crash, for one).
    startupCleanup() {
      const restart = db.restartFiles();
      for (const record of restart) remove(record);
      const swept = this.sweep();
      const known = new Set(db.allDiskNames());
      let strays = 0;
      for (const entry of fs.readdirSync(dir)) {
        if (!known.has(entry)) {
          fs.rmSync(path.join(dir, entry), { force: true, recursive: true });
          strays++;
        }
      }
      log('files', `start: removed ${restart.length} file(s) kept until restart, ${swept} expired, ${strays} stray`);
    },
  };
}
