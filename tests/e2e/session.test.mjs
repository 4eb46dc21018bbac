// The session as the user meets it in the real app, against the local reference chat server
// through the relay: signing up from the dialog, the signed-in start with its realtime
// connection, a key exchange with a second user, tokens the start refuses, the lock screen, and a
// server whose certificate does not match the catalogue's pins.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { connectSocket, makeForeignCerts, scriptedUser, SERVER_HOST, withChatServer } from './lib/chat-server.mjs';
import { callAppResolved, enableLockScreen, waitForShown } from './lib/page.mjs';
import { waitFor } from './lib/procs.mjs';
import { e2eSession } from './lib/scenario.mjs';

const scenario = e2eSession();

/** An unsigned token of the right shape: enough for the page's own expiry test. */
function tokenWith(claims) {
  const part = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
  return `${part({ alg: 'HS256', typ: 'JWT' })}.${part(claims)}.${crypto.randomBytes(16).toString('base64url')}`;
}

const SIGNIN_DIALOG = '.signin-dialog mat-dialog-container';
const ACTIVE_TAB = 'mat-tab-body.mat-mdc-tab-body-active';

async function waitForSigninDialog(page, timeout = 15000) {
  await waitForShown(page, SIGNIN_DIALOG, { timeout });
}

/** Stores a token and reloads, as a page that signed in earlier would start. */
async function startWithToken(page, token) {
  await page.evaluate((value) => localStorage.setItem('jwt', value), token);
  await page.reload({ waitUntil: 'load' });
}

async function storedToken(page) {
  return page.evaluate(() => localStorage.getItem('jwt'));
}

scenario(
  'a new user signs up in the app, is signed in with a live realtime connection and exchanges keys with a second user',
  async (session) => {
    await withChatServer(session, async () => {
      const app = await session.launch({ name: 'signup' });
      const page = await app.connect();
      await waitForSigninDialog(page);

      // The sign-up tab, with the server the first onload chose and saved.
      const tabs = await page.$$(`${SIGNIN_DIALOG} [role="tab"]`);
      assert.equal(tabs.length, 2, 'the dialog has the sign-in and sign-up tabs');
      await tabs[1].click();
      await waitForShown(page, `${ACTIVE_TAB} input[name="password"][minlength]`);
      await waitFor(async () => (await callAppResolved(page, 'ReadSettingValue', 'ServerHost')) === SERVER_HOST, {
        timeout: 8000,
        describe: () => 'the default server saved',
      });
      const password = `pw-${crypto.randomBytes(8).toString('hex')}`;
      await page.type(`${ACTIVE_TAB} input[name="username"]`, 'alice');
      await page.type(`${ACTIVE_TAB} input[name="password"]`, password.slice(0, 9));
      const signupButton = `${ACTIVE_TAB} button[type="submit"]`;
      assert.equal(await page.$eval(signupButton, (button) => button.disabled), true, 'nine characters keep "Signup" disabled');
      await page.type(`${ACTIVE_TAB} input[name="password"]`, password.slice(9));
      await page.waitForFunction((selector) => !document.querySelector(selector).disabled, {}, signupButton);

      // Keys, registration, the sign-in that follows it and the reload that starts the session.
      await page.click(signupButton);
      await waitFor(async () => (await storedToken(page).catch(() => null)) !== null, {
        timeout: 30000,
        describe: () => 'a token stored after the sign-up and its sign-in',
      });
      await page.waitForFunction(() => window.ngBootsrapped === true && !!document.querySelector('app-root router-outlet'), {
        timeout: 15000,
      });
      const token = await storedToken(page);
      const claims = JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString());
      assert.equal(claims.username, 'alice');
      assert.equal(await page.$(SIGNIN_DIALOG), null, 'no sign-in dialog once signed in');
      const ownPublicKey = path.join(session.dataDir, 'id_rsa.pub');
      assert.ok(fs.existsSync(ownPublicKey), 'the sign-up generated the key pair');

      // Bob sees Alice online: her realtime connection came up through the relay.
      const bob = await scriptedUser('bob');
      const socket = await connectSocket(bob.token);
      try {
        await waitFor(
          async () => {
            const users = await new Promise((resolve) => {
              socket.once('users', resolve);
              socket.emit('get:users:online');
            });
            return users.some((user) => user.username === 'alice');
          },
          { timeout: 15000, interval: 500, describe: () => 'alice online' },
        );

        // Bob invites Alice by her ID; her client stores his keys.
        const aliceId = await waitFor(() => page.evaluate(() => window.APP_STATE?.PublicKeyChecksum), {
          timeout: 8000,
          describe: () => "Alice's ID in the app's state",
        });
        assert.match(aliceId, /^[0-9a-f]{128}$/);
        const answer = await socket.timeout(10000).emitWithAck('exchange:keys', {
          fromUserID: bob.userID,
          fromUsername: 'bob',
          fromPubKey: bob.pubKey,
          fromECDSAPubKey: bob.ecdsaPubKey,
          toHash: aliceId,
        });
        assert.equal(answer.username, 'alice', JSON.stringify(answer));
        assert.equal(answer.key, fs.readFileSync(ownPublicKey, 'utf8'), "the answer carries Alice's public key");
        const contacts = await waitFor(
          async () => {
            const users = await callAppResolved(page, 'GetConnectedWithUsers');
            return users && Object.hasOwn(users, 'bob') ? users : null;
          },
          { timeout: 10000, describe: () => "bob among Alice's contacts" },
        );
        assert.equal(contacts.bob, bob.userID, "Bob's user ID stored with his key");
        const sealed = await callAppResolved(page, 'EncryptMessageWithPubKey', 'hello bob', 'bob');
        const opened = crypto.privateDecrypt(
          { key: bob.rsa.privateKey, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' },
          Buffer.from(sealed, 'base64'),
        );
        assert.equal(opened.toString(), 'hello bob', "Alice's key store holds Bob's own RSA key");
      } finally {
        socket.close();
      }
    });
  },
);

scenario('tokens the start cannot accept open the sign-in dialog', async (session) => {
  await withChatServer(session, async () => {
    const app = await session.launch({ name: 'tokens' });
    const page = await app.connect();
    await waitForSigninDialog(page);

    const now = Math.floor(Date.now() / 1000);
    const refused = [
      ['not a token', 'garbage'],
      ['a payload that is not JSON', `a.${Buffer.from('{oops').toString('base64url')}.c`],
      ['an expired token', tokenWith({ sub: 'x', username: 'x', exp: now - 60 })],
      ['a token without expiry', tokenWith({ sub: 'x', username: 'x' })],
    ];
    for (const [what, token] of refused) {
      await startWithToken(page, token);
      await waitForSigninDialog(page).catch(() => assert.fail(`${what}: the sign-in dialog did not open`));
    }

    // A well-formed, unexpired token that the server did not sign: the server refuses the
    // realtime connection, the token goes and the reloaded page asks to sign in.
    await startWithToken(page, tokenWith({ sub: 'x', username: 'mallory', exp: now + 3600 }));
    await waitFor(async () => (await storedToken(page).catch(() => 'reloading')) === null, {
      timeout: 15000,
      describe: () => 'the refused token removed',
    });
    await waitForSigninDialog(page);
  });
});

scenario('the lock screen covers the page until the right password is given', async (session) => {
  const app = await session.launch({ name: 'lock' });
  const page = await app.connect();
  await page.waitForFunction(() => window.ngBootsrapped === true, { timeout: 15000 });

  const { password } = await enableLockScreen(page);
  await callAppResolved(page, 'LockScreen');
  const field = '.lockscreen-overlay input[type="password"]';
  await waitForShown(page, field, { timeout: 5000 });

  const unlock = '.lockscreen-overlay button[type="submit"]';
  await page.type(field, 'abc');
  assert.equal(await page.$eval(unlock, (button) => button.disabled), true, 'three characters keep "Unlock" disabled');
  await page.type(field, 'd-wrong');
  await page.click(unlock);
  await page.waitForFunction(
    () =>
      [...document.querySelectorAll('.mat-mdc-snack-bar-container')].some((toast) => toast.textContent.includes('Password is incorrect')),
    { timeout: 5000 },
  );
  assert.equal(await callAppResolved(page, 'IsLocked'), true);

  await page.$eval(field, (input) => {
    input.value = '';
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.type(field, password);
  await page.click(unlock);
  await waitForShown(page, '.lockscreen-overlay', { hidden: true, timeout: 8000 });
  assert.equal(await callAppResolved(page, 'IsLocked'), false);
});

scenario('a server whose certificate fails the pin check shows one warning and signs out', async (session) => {
  await withChatServer(
    session,
    async () => {
      const app = await session.launch({ name: 'pins' });
      const page = await app.connect();
      await waitForSigninDialog(page);

      const now = Math.floor(Date.now() / 1000);
      await startWithToken(page, tokenWith({ sub: 'x', username: 'alice', exp: now + 3600 }));
      const dialog = 'mat-dialog-container confirmation-dialog';
      await waitForShown(page, dialog, { timeout: 20000 });
      const text = await page.$eval(dialog, (element) => element.textContent);
      assert.match(text, /Connection with server will be closed/);
      assert.match(text, /Due to: /);
      // The realtime client keeps retrying and every attempt fails the check: still one dialog.
      await new Promise((resolve) => setTimeout(resolve, 3000));
      assert.equal((await page.$$(dialog)).length, 1, 'one warning at a time');

      const buttons = await page.$$(`${dialog} button`);
      assert.equal(buttons.length, 1, 'a single "OK" button and no close icon');
      await buttons[0].click();
      await waitFor(async () => (await storedToken(page).catch(() => 'reloading')) === null, {
        timeout: 10000,
        describe: () => 'the token removed',
      });
      await waitForSigninDialog(page);
    },
    { certDir: makeForeignCerts() },
  );
});
