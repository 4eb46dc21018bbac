import fs from 'node:fs';
import busboy from 'busboy';
import { log } from './log.js';

// Codes of "upload:error", borrowed from the WebSocket close codes that mean the same thing.
export const UPLOAD_ERRORS = {
  TOO_BIG: 1009, // the file exceeds the size limit
  BAD_REQUEST: 1003, // not a multipart body, no file part, or a bad lifetime
  ABORTED: 1006, // the request ended before the whole body arrived
  INTERNAL: 1011, // the server could not store the file
};

const MAX_TTL_MINUTES = 60 * 24 * 365;
// Room the multipart framing and the lifetime field may take beyond the file itself before a
// declared body length alone shows that the file is too big.
const FRAMING_ALLOWANCE = 64 * 1024;
// A refused body is read to its end, so that a client still sending gets to read the answer,
// up to this much; past that the connection is cut.
const drainCap = (limit) => Math.max(4 * limit, 128 * 1024 * 1024);

// "deleteAfterTtl": empty (or absent, or 0) keeps the file until the server restarts;
// otherwise whole minutes.
export function parseTtl(value) {
  if (value === undefined) return null;
  const text = value.trim();
  if (text === '') return null;
  if (!/^\d{1,7}$/.test(text)) return undefined;
  const minutes = Number(text);
  if (minutes === 0) return null;
  return minutes <= MAX_TTL_MINUTES ? minutes : undefined;
}

// POST /api/auth/upload, after authentication: streams the "file" part into a temporary file,
// reports progress to the uploader's realtime connections and answers an UploadedFile.
export function handleUpload({ req, res, user, store, limit, notify }) {
  const announced = Number(req.headers['content-length']);
  const hasLength = Number.isSafeInteger(announced) && announced > 0;
  let settled = false;
  let tempPath = null;
  let fileStream = null;
  let fileBytes = 0;
  let fileDone = null;
  let fileSeen = false;
  let uploadedName = '';
  let ttlField;

  function finishWithError(status, code, errCode, message) {
    if (settled) return;
    settled = true;
    notify(user.id, 'upload:error', { code, message });
    log('upload', `refused upload of user ${user.id}: ${errCode}`);
    // The temporary file may still be opening; it goes once its stream has closed.
    if (fileStream) {
      const doomed = tempPath;
      fileStream.once('close', () => fs.rm(doomed, { force: true }, () => {}));
      fileStream.destroy();
    }
    req.unpipe();
    if (req.readableEnded || req.destroyed) {
      sendError();
      return;
    }
    // Read the rest so that the client, still sending, gets to see the answer.
    let drained = 0;
    req.on('data', (chunk) => {
      drained += chunk.length;
      if (drained > drainCap(limit)) req.destroy();
    });
    req.on('end', sendError);
    req.resume();

    function sendError() {
      if (!res.headersSent && !res.destroyed) res.status(status).json({ message, err_code: errCode });
    }
  }

  if (!/^multipart\/form-data/i.test(req.headers['content-type'] ?? '')) {
    finishWithError(400, UPLOAD_ERRORS.BAD_REQUEST, 'INVALID_UPLOAD', 'A multipart/form-data body is expected');
    return;
  }

  notify(user.id, 'upload:started', { size: hasLength ? announced : null });

  if (hasLength && announced > limit + FRAMING_ALLOWANCE) {
    finishWithError(413, UPLOAD_ERRORS.TOO_BIG, 'FILE_TOO_BIG', 'File is too big');
    return;
  }

  let received = 0;
  let lastPercent = -1;
  req.on('data', (chunk) => {
    if (settled || !hasLength) return;
    received += chunk.length;
    const percent = Math.min(100, Math.floor((received * 100) / announced));
    if (percent > lastPercent) {
      lastPercent = percent;
      notify(user.id, 'upload:progress', percent);
    }
  });
  req.on('close', () => {
    if (!req.readableEnded && !settled) {
      finishWithError(400, UPLOAD_ERRORS.ABORTED, 'UPLOAD_ABORTED', 'The upload ended early');
    }
  });

  let parser;
  try {
    parser = busboy({
      headers: req.headers,
      // The parser reports reaching its limit, not passing it: one byte more than ours.
      limits: { fileSize: limit + 1, files: 1, fields: 4, fieldSize: 64, parts: 8, headerPairs: 32 },
    });
  } catch {
    finishWithError(400, UPLOAD_ERRORS.BAD_REQUEST, 'INVALID_UPLOAD', 'Malformed multipart body');
    return;
  }

  parser.on('field', (name, value) => {
    if (name === 'deleteAfterTtl') ttlField = value;
  });

  parser.on('file', (name, stream, info) => {
    if (name !== 'file' || fileSeen || settled) {
      stream.resume();
      return;
    }
    fileSeen = true;
    uploadedName = info.filename ?? '';
    tempPath = store.newTempPath();
    fileStream = fs.createWriteStream(tempPath, { mode: 0o600, flags: 'wx' });
    fileDone = new Promise((resolve, reject) => {
      fileStream.on('finish', resolve);
      fileStream.on('error', reject);
    });
    fileDone.catch(() => {});
    stream.on('data', (chunk) => {
      fileBytes += chunk.length;
    });
    stream.on('limit', () => {
      finishWithError(413, UPLOAD_ERRORS.TOO_BIG, 'FILE_TOO_BIG', 'File is too big');
    });
    stream.pipe(fileStream);
  });

  parser.on('error', () => {
    finishWithError(400, UPLOAD_ERRORS.BAD_REQUEST, 'INVALID_UPLOAD', 'Malformed multipart body');
  });

  parser.on('close', async () => {
    if (settled) return;
    if (!fileSeen) {
      finishWithError(400, UPLOAD_ERRORS.BAD_REQUEST, 'MISSING_FILE', 'The body has no "file" part');
      return;
    }
    const ttlMinutes = parseTtl(ttlField);
    if (ttlMinutes === undefined) {
      finishWithError(400, UPLOAD_ERRORS.BAD_REQUEST, 'INVALID_TTL', 'deleteAfterTtl must be empty or whole minutes');
      return;
    }
    try {
      await fileDone;
    } catch (err) {
      log('upload', `cannot write upload of user ${user.id}: ${err.code ?? err.message}`);
      finishWithError(500, UPLOAD_ERRORS.INTERNAL, 'STORAGE_ERROR', 'The file could not be stored');
      return;
    }
    if (settled) return;
    let stored;
    try {
      stored = store.commit({ tempPath, uploadedName, ownerId: user.id, size: fileBytes, ttlMinutes });
    } catch (err) {
      log('upload', `cannot record upload of user ${user.id}: ${err.code ?? err.message}`);
      finishWithError(500, UPLOAD_ERRORS.INTERNAL, 'STORAGE_ERROR', 'The file could not be stored');
      return;
    }
    settled = true;
    if (hasLength && lastPercent < 100) notify(user.id, 'upload:progress', 100);
    notify(user.id, 'upload:finished', { filename: stored.name });
    log('upload', `user ${user.id} stored ${stored.size} bytes, ${ttlMinutes === null ? 'until restart' : `for ${ttlMinutes} min`}`);
    res.status(200).json({
      url: `/api/auth/download/${stored.name}`,
      filename: stored.name,
      mimeType: 'application/octet-stream',
      ext: stored.name.match(/\.[A-Za-z0-9]{1,16}$/)?.[0] ?? '',
    });
  });

  req.pipe(parser);
}
