import fs from 'node:fs';
import path from 'node:path';
import { randomBytes } from 'node:crypto';
import jwt from 'jsonwebtoken';
import { log } from './log.js';

const ALGORITHM = 'HS256';
const MIN_SECRET_LENGTH = 32;

// The signing secret, in this order: the VELTO_JWT_SECRET value, the named secret file, or
// DATA_DIR/jwt.secret, which is made with 64 random bytes on the first start and kept so that
// tokens survive a restart.
export function loadSecret({ jwtSecret, jwtSecretFile, dataDir }) {
  if (jwtSecret) {
    if (jwtSecret.length < MIN_SECRET_LENGTH) throw new Error(`the token secret must have at least ${MIN_SECRET_LENGTH} characters`);
    return jwtSecret;
  }
  const file = jwtSecretFile || path.join(dataDir, 'jwt.secret');
  if (!fs.existsSync(file)) {
    if (jwtSecretFile) throw new Error(`token secret file not found: ${file}`);
    fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
    fs.writeFileSync(file, randomBytes(64).toString('base64') + '\n', { mode: 0o600, flag: 'wx' });
    log('auth', `generated a new token secret in ${file}`);
  }
  const secret = fs.readFileSync(file, 'utf8').trim();
  if (secret.length < MIN_SECRET_LENGTH) throw new Error(`the token secret in ${file} is shorter than ${MIN_SECRET_LENGTH} characters`);
  return secret;
}

export class TokenError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

export function createTokens({ secret, lifetimeSeconds, now }) {
  return {
    sign(user) {
      const iat = Math.floor(now() / 1000);
      return jwt.sign({ sub: user.id, username: user.username, iat, exp: iat + lifetimeSeconds }, secret, {
        algorithm: ALGORITHM,
      });
    },
    // Returns the claims or throws a TokenError whose code is "TOKEN_EXPIRED" or "TOKEN_INVALID".
    verify(token) {
      if (typeof token !== 'string' || token === '') throw new TokenError('TOKEN_INVALID', 'Token missing');
      let claims;
      try {
        claims = jwt.verify(token, secret, { algorithms: [ALGORITHM], clockTimestamp: Math.floor(now() / 1000) });
      } catch (err) {
        if (err instanceof jwt.TokenExpiredError) throw new TokenError('TOKEN_EXPIRED', 'Token expired');
        throw new TokenError('TOKEN_INVALID', 'Token invalid');
      }
      if (typeof claims.sub !== 'string' || typeof claims.username !== 'string' || typeof claims.exp !== 'number') {
        throw new TokenError('TOKEN_INVALID', 'Token invalid');
      }
      return claims;
    },
  };
}
