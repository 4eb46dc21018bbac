import Database from 'better-sqlite3';

const SCHEMA = `
CREATE TABLE IF NOT EXISTS users (
  id             TEXT PRIMARY KEY,
  username       TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash  TEXT NOT NULL,
  pub_key        TEXT NOT NULL,
  pub_key_hash   TEXT NOT NULL UNIQUE,
  ecdsa_pub_key  TEXT NOT NULL,
  created_at     INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS offline_messages (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  recipient_id  TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  payload       TEXT NOT NULL,
  created_at    INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS offline_messages_recipient ON offline_messages(recipient_id, id);
CREATE TABLE IF NOT EXISTS pending_keys (
  recipient_id  TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  from_id       TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at    INTEGER NOT NULL,
  PRIMARY KEY (recipient_id, from_id)
);
CREATE TABLE IF NOT EXISTS files (
  name           TEXT PRIMARY KEY,
  disk_name      TEXT NOT NULL UNIQUE,
  owner_id       TEXT NOT NULL,
  size           INTEGER NOT NULL,
  created_at     INTEGER NOT NULL,
  expires_at     INTEGER,
  until_restart  INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS file_grants (
  name     TEXT NOT NULL REFERENCES files(name) ON DELETE CASCADE,
  user_id  TEXT NOT NULL,
  PRIMARY KEY (name, user_id)
);
`;

export function openDatabase(file) {
  const db = new Database(file);
  db.pragma('journal_mode = WAL');
  db.pragma('foreign_keys = ON');
  db.pragma('busy_timeout = 5000');
  db.exec(SCHEMA);

  const statements = {
    insertUser: db.prepare(
      `INSERT INTO users (id, username, password_hash, pub_key, pub_key_hash, ecdsa_pub_key, created_at)
       VALUES (@id, @username, @passwordHash, @pubKey, @pubKeyHash, @ecdsaPubKey, @createdAt)`,
    ),
    userByName: db.prepare('SELECT * FROM users WHERE username = ?'),
    userById: db.prepare('SELECT * FROM users WHERE id = ?'),
    userByKeyHash: db.prepare('SELECT * FROM users WHERE pub_key_hash = ?'),
    updateKeys: db.prepare('UPDATE users SET pub_key = @pubKey, pub_key_hash = @pubKeyHash, ecdsa_pub_key = @ecdsaPubKey WHERE id = @id'),
    insertMessage: db.prepare('INSERT INTO offline_messages (recipient_id, payload, created_at) VALUES (?, ?, ?)'),
    countMessages: db.prepare('SELECT COUNT(*) AS n FROM offline_messages WHERE recipient_id = ?'),
    messagesFor: db.prepare('SELECT id, payload FROM offline_messages WHERE recipient_id = ? ORDER BY id'),
    deleteMessagesFor: db.prepare('DELETE FROM offline_messages WHERE recipient_id = ? AND id <= ?'),
    deleteOldMessages: db.prepare('DELETE FROM offline_messages WHERE created_at < ?'),
    insertPendingKey: db.prepare('INSERT OR REPLACE INTO pending_keys (recipient_id, from_id, created_at) VALUES (?, ?, ?)'),
    pendingKeysFor: db.prepare(
      `SELECT u.id, u.username, u.pub_key, u.ecdsa_pub_key FROM pending_keys p JOIN users u ON u.id = p.from_id
       WHERE p.recipient_id = ? ORDER BY p.created_at, p.from_id`,
    ),
    deletePendingKeysFor: db.prepare('DELETE FROM pending_keys WHERE recipient_id = ?'),
    insertFile: db.prepare(
      `INSERT INTO files (name, disk_name, owner_id, size, created_at, expires_at, until_restart)
       VALUES (@name, @diskName, @ownerId, @size, @createdAt, @expiresAt, @untilRestart)`,
    ),
    fileByName: db.prepare('SELECT * FROM files WHERE name = ?'),
    deleteFile: db.prepare('DELETE FROM files WHERE name = ?'),
    expiredFiles: db.prepare('SELECT * FROM files WHERE expires_at IS NOT NULL AND expires_at <= ?'),
    restartFiles: db.prepare('SELECT * FROM files WHERE until_restart = 1'),
    allDiskNames: db.prepare('SELECT disk_name FROM files'),
    insertGrant: db.prepare('INSERT OR IGNORE INTO file_grants (name, user_id) VALUES (?, ?)'),
    hasGrant: db.prepare('SELECT 1 FROM file_grants WHERE name = ? AND user_id = ?'),
  };

  return {
    raw: db,
    close: () => db.close(),
    transaction: (fn) => db.transaction(fn),

    insertUser: (user) => statements.insertUser.run(user),
    userByName: (username) => statements.userByName.get(username),
    userById: (id) => statements.userById.get(id),
    userByKeyHash: (hash) => statements.userByKeyHash.get(hash),
    updateKeys: (keys) => statements.updateKeys.run(keys),

    countMessages: (recipientId) => statements.countMessages.get(recipientId).n,
    insertMessage: (recipientId, payload, createdAt) => statements.insertMessage.run(recipientId, JSON.stringify(payload), createdAt),
    // Takes every waiting message of the recipient out of the store, oldest first.
    takeMessages: db.transaction((recipientId) => {
      const rows = statements.messagesFor.all(recipientId);
      if (rows.length > 0) statements.deleteMessagesFor.run(recipientId, rows[rows.length - 1].id);
      return rows.map((row) => JSON.parse(row.payload));
    }),
    deleteOldMessages: (before) => statements.deleteOldMessages.run(before).changes,

    addPendingKey: (recipientId, fromId, createdAt) => statements.insertPendingKey.run(recipientId, fromId, createdAt),
    takePendingKeys: db.transaction((recipientId) => {
      const rows = statements.pendingKeysFor.all(recipientId);
      statements.deletePendingKeysFor.run(recipientId);
      return rows;
    }),

    insertFile: (file) => statements.insertFile.run(file),
    fileByName: (name) => statements.fileByName.get(name),
    deleteFile: (name) => statements.deleteFile.run(name).changes > 0,
    expiredFiles: (now) => statements.expiredFiles.all(now),
    restartFiles: () => statements.restartFiles.all(),
    allDiskNames: () => statements.allDiskNames.all().map((row) => row.disk_name),
    grant: (name, userId) => statements.insertGrant.run(name, userId),
    hasGrant: (name, userId) => statements.hasGrant.get(name, userId) !== undefined,
  };
}
