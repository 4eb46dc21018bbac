// Desktop notifications from the page, received by a notification service on the session bus.
import assert from 'node:assert/strict';
import { callApp, nextEvent } from './lib/page.mjs';
import { e2eSession } from './lib/scenario.mjs';

const scenario = e2eSession();

scenario('ShowNativeNotification passes title and text unchanged, and rejects when no service is there', async (session) => {
  const service = await session.startNotificationService({ capabilities: ['body'] });
  const app = await session.launch();
  const page = await app.connect();
  await nextEvent(page, 'velto:onload', 8000);

  // Texts that a shell command line, a script or a markup parser would change.
  const cases = [
    ['Say "hi"', 'You have new unread messages'],
    ["it's $HOME `id` \\n", 'back\\slash; rm -rf ~ && echo "done"'],
    ['tab\tand\nnewline', 'zażółć gęślą jaźń 🙂 <b>&amp;</b>'],
  ];
  for (const [i, [title, message]] of cases.entries()) {
    const result = await callApp(page, 'ShowNativeNotification', title, message);
    assert.deepEqual(result, { resolved: true, isUndefined: true }, `notification ${i} resolves with nothing`);
    const received = (await service.waitForCalls(i + 1))[i];
    assert.equal(received.summary, title, `notification ${i}: the title as sent`);
    assert.equal(received.body, message, `notification ${i}: the text as sent`);
    assert.equal(received.appIcon, '', `notification ${i}: no icon`);
    for (const hint of ['image-path', 'image-data', 'sound-file', 'sound-name']) {
      assert.ok(!(hint in received.hints), `notification ${i}: no ${hint}`);
    }
  }
  assert.equal(service.calls.length, cases.length, 'one Notify per call');

  await service.stop();
  const missing = await callApp(page, 'ShowNativeNotification', 'New message', 'You have new unread messages');
  assert.equal(missing.resolved, false, 'without a notification service the call is rejected');
  assert.equal(missing.errorType, 'string');
  assert.ok(missing.error.trim().length > 0, 'the rejection says why');
  assert.equal(service.calls.length, cases.length);
});
