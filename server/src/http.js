import fs from 'node:fs';
import express from 'express';
import { isRefusal } from './accounts.js';
import { TokenError } from './tokens.js';
import { handleUpload } from './upload.js';
import { log } from './log.js';

const notFound = { size: 0, message: 'File not found', err_code: 'FILE_NOT_FOUND' };

export function createApp({ accounts, tokens, db, store, allowedOrigins, uploadLimit, notify }) {
  const app = express();
  app.disable('x-powered-by');
  app.set('etag', false);
  const anyOrigin = allowedOrigins.includes('*');

  // The app's page reads the answers from another origin (the local relay's), so the allowed
  // origin gets Access-Control-Allow-Origin; the download size travels in a header the page
  // must be able to read.
  app.use((req, res, next) => {
    const origin = req.headers.origin;
    if (anyOrigin) res.set('Access-Control-Allow-Origin', '*');
    else if (origin !== undefined && allowedOrigins.includes(origin)) res.set('Access-Control-Allow-Origin', origin);
    res.set('Vary', 'Origin');
    res.set('Access-Control-Expose-Headers', 'X-File-Length');
    res.set('X-Content-Type-Options', 'nosniff');
    res.set('Cache-Control', 'no-store');
    if (req.method === 'OPTIONS') {
      res.set('Access-Control-Allow-Methods', 'GET, POST, OPTIONS');
      res.set('Access-Control-Allow-Headers', 'Accept, Content-Type, Content-Length, Authorization, X-File-Length');
      res.set('Access-Control-Max-Age', '600');
      res.status(204).end();
      return;
    }
    next();
  });

  // Paths only: the download size request carries the token in its query.
  app.use((req, res, next) => {
    const started = process.hrtime.bigint();
    res.on('finish', () => {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      log('http', `${req.method} ${req.path} ${res.statusCode} ${ms.toFixed(1)} ms`);
    });
    next();
  });

  const json = express.json({ limit: '256kb', strict: false });

  function bearer(req) {
    const header = req.headers.authorization ?? '';
    return header.startsWith('Bearer ') ? header.slice(7).trim() : '';
  }

  // Authenticates with the token found by `from`; answers 401 with err_code otherwise.
  const authenticated = (from) => (req, res, next) => {
    try {
      const claims = tokens.verify(from(req));
      const user = db.userById(claims.sub);
      if (!user) throw new TokenError('TOKEN_INVALID', 'Unknown user');
      req.user = { id: user.id, username: user.username };
      next();
    } catch (err) {
      if (!(err instanceof TokenError)) return next(err);
      res.status(401).json({ message: err.message, err_code: err.code });
    }
  };

  const answer = (operation) => async (req, res, next) => {
    try {
      const result = await operation(req.body);
      res.status(result.status).json(result.body);
    } catch (err) {
      if (isRefusal(err)) res.status(err.status).json({ message: err.message });
      else next(err);
    }
  };

  app.post('/auth/login', json, answer(accounts.login));
  app.post('/registration', json, answer(accounts.register));

  app.post('/api/auth/upload', authenticated(bearer), (req, res) =>
    handleUpload({ req, res, user: req.user, store, limit: uploadLimit, notify }),
  );

  function readable(name, user) {
    const record = store.find(name);
    return record && store.mayRead(record, user.id) ? record : undefined;
  }

  app.post(
    '/api/auth/download/size',
    authenticated((req) => req.query.jwt),
    json,
    (req, res) => {
      const record = readable(req.body?.filename, req.user);
      if (!record) return res.status(404).json(notFound);
      res.set('X-File-Length', String(record.size));
      res.json({ size: record.size });
    },
  );

  function sendFile(record, req, res, deleteAfter) {
    let fd;
    try {
      fd = fs.openSync(store.pathOf(record), 'r');
    } catch {
      return res.status(404).json(notFound);
    }
    const size = fs.fstatSync(fd).size;
    res.status(200);
    res.set({
      'Content-Type': 'application/octet-stream',
      'Content-Length': String(size),
      'X-File-Length': String(size),
      'Content-Disposition': `attachment; filename="${record.name}"`,
    });
    const stream = fs.createReadStream(null, { fd, autoClose: true });
    stream.on('error', () => res.destroy());
    res.on('close', () => {
      stream.destroy();
      if (res.writableFinished && deleteAfter) {
        store.remove(record);
        log('files', `removed a file after its download by user ${req.user.id}`);
      }
    });
    stream.pipe(res);
  }

  app.post('/api/auth/download', authenticated(bearer), json, (req, res) => {
    const body = req.body ?? {};
    const record = readable(body.filename, req.user);
    if (!record) return res.status(404).json(notFound);
    sendFile(record, req, res, body.options?.deleteAfterDownload === true);
  });

  // The address given as `url` of an upload: the same file without the delete option.
  app.get('/api/auth/download/:filename', authenticated(bearer), (req, res) => {
    const record = readable(req.params.filename, req.user);
    if (!record) return res.status(404).json(notFound);
    sendFile(record, req, res, false);
  });

  app.use((req, res) => res.status(404).json({ message: 'Not found' }));

  // eslint-disable-next-line no-unused-vars
  app.use((err, req, res, next) => {
    if (err.type === 'entity.parse.failed') return res.status(400).json({ message: 'The body is not valid JSON' });
    if (err.type === 'entity.too.large') return res.status(413).json({ message: 'The body is too large' });
    log('http', `${req.method} ${req.path} failed: ${err.message}`);
    if (!res.headersSent) res.status(500).json({ message: 'Internal server error' });
  });

  return app;
}
