import { createHash, createPublicKey, randomUUID } from 'node:crypto';
import { hashPassword, verifyPassword } from './passwords.js';
import { log } from './log.js';

// User names end up as folder names on the clients' machines, so they are kept to characters
// that are safe and compare the same on every file system: ASCII letters, digits, ".", "_" and
// "-", starting with a letter or digit (which also rules out "." and ".."). Uniqueness ignores
// case, for the same reason.
const USERNAME_PATTERN = /^[A-Za-z0-9][A-Za-z0-9._-]{2,31}$/;
const MIN_PASSWORD = 10;
const MAX_PASSWORD = 1024;
const MAX_KEY_TEXT = 16 * 1024;
const MIN_RSA_BITS = 2048;

// A user's public handle: the SHA-512 of the exact registered public key text, as lower-case hex.
export function keyHash(pubKeyText) {
  return createHash('sha512').update(pubKeyText, 'utf8').digest('hex');
}

class Refusal extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function checkRsaKey(text) {
  if (typeof text !== 'string' || text.trim() === '') throw new Refusal(400, 'pub_key is required');
  if (text.length > MAX_KEY_TEXT) throw new Refusal(400, 'pub_key is too long');
  let key;
  try {
    key = createPublicKey(text);
  } catch {
    throw new Refusal(400, 'pub_key is not a PEM public key');
  }
  if (key.asymmetricKeyType !== 'rsa' || key.asymmetricKeyDetails.modulusLength < MIN_RSA_BITS) {
    throw new Refusal(400, `pub_key must be an RSA key of at least ${MIN_RSA_BITS} bits`);
  }
}

function checkEcKey(text) {
  if (typeof text !== 'string' || text.trim() === '') throw new Refusal(400, 'ecdsaPubKey is required');
  if (text.length > MAX_KEY_TEXT) throw new Refusal(400, 'ecdsaPubKey is too long');
  let key;
  try {
    key = createPublicKey(text);
  } catch {
    throw new Refusal(400, 'ecdsaPubKey is not a PEM public key');
  }
  if (key.asymmetricKeyType !== 'ec') throw new Refusal(400, 'ecdsaPubKey must be an elliptic-curve key');
}

function checkCredentials(body, forRegistration) {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) throw new Refusal(400, 'A JSON object is expected');
  const { username, password } = body;
  if (typeof username !== 'string' || username === '') throw new Refusal(400, 'username is required');
  if (typeof password !== 'string' || password === '') throw new Refusal(400, 'password is required');
  if (password.length > MAX_PASSWORD) throw new Refusal(400, 'password is too long');
  if (forRegistration) {
    if (!USERNAME_PATTERN.test(username)) {
      throw new Refusal(400, 'username must have 3 to 32 characters: letters, digits, ".", "_" or "-", starting with a letter or digit');
    }
    if (password.length < MIN_PASSWORD) throw new Refusal(400, `password must have at least ${MIN_PASSWORD} characters`);
  }
  return { username, password };
}

export function createAccounts({ db, tokens, now }) {
  async function register(body) {
    const { username, password } = checkCredentials(body, true);
    checkRsaKey(body.pub_key);
    checkEcKey(body.ecdsaPubKey);
    if (db.userByName(username)) throw new Refusal(409, 'This username is already taken');
    const pubKeyHash = keyHash(body.pub_key);
    if (db.userByKeyHash(pubKeyHash)) throw new Refusal(409, 'This public key is already registered');
    const user = {
      id: randomUUID(),
      username,
      passwordHash: await hashPassword(password),
      pubKey: body.pub_key,
      pubKeyHash,
      ecdsaPubKey: body.ecdsaPubKey,
      createdAt: now(),
    };
    try {
      db.insertUser(user);
    } catch (err) {
      // Two registrations of one name can race through the checks above while the hash runs.
      if (err.code === 'SQLITE_CONSTRAINT_UNIQUE') throw new Refusal(409, 'This username or public key is already taken');
      throw err;
    }
    log('auth', `registered user ${user.id} (${username})`);
    return { status: 201, body: { message: 'Account created', data: { userID: user.id, username } } };
  }

  async function login(body) {
    const { username, password } = checkCredentials(body, false);
    const user = db.userByName(username);
    const good = await verifyPassword(password, user?.password_hash);
    if (!user || !good) {
      log('auth', 'sign-in refused');
      throw new Refusal(401, 'Invalid username or password');
    }
    // A client that generated new keys in this dialog (a sign-up that failed, for example)
    // sends them with the sign-in; the account owner has just proved the password, so the keys
    // the server hands out for this account follow.
    if (body.pub_key !== undefined && body.pub_key !== null && body.pub_key !== user.pub_key) {
      checkRsaKey(body.pub_key);
      const ecdsaPubKey = body.ecdsaPubKey ?? user.ecdsa_pub_key;
      checkEcKey(ecdsaPubKey);
      const pubKeyHash = keyHash(body.pub_key);
      const holder = db.userByKeyHash(pubKeyHash);
      if (holder && holder.id !== user.id) throw new Refusal(409, 'This public key is already registered');
      db.updateKeys({ id: user.id, pubKey: body.pub_key, pubKeyHash, ecdsaPubKey });
      log('auth', `user ${user.id} changed keys at sign-in`);
    }
    log('auth', `signed in user ${user.id}`);
    return {
      status: 200,
      body: { message: 'Signed in', data: { token: tokens.sign(user), userID: user.id, username: user.username } },
    };
  }

  return { register, login };
}

export function isRefusal(err) {
  return err instanceof Refusal;
}
