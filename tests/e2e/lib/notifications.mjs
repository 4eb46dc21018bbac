// A desktop notification service for the tests: owns org.freedesktop.Notifications on the
// session bus and records every Notify call exactly as received, so tests can compare the
// strings byte for byte. Calls are also appended to a JSON lines file for post-mortems.
import fs from 'node:fs';
import dbus from 'dbus-next';
import { waitFor } from './procs.mjs';

const NAME = 'org.freedesktop.Notifications';
const OBJECT_PATH = '/org/freedesktop/Notifications';

class NotificationsInterface extends dbus.interface.Interface {
  constructor(service) {
    super(NAME);
    this.service = service;
  }

  Notify(appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout) {
    const id = this.service.nextId++;
    const plainHints = Object.fromEntries(Object.entries(hints).map(([k, v]) => [k, v.value]));
    this.service.record({ id, appName, replacesId, appIcon, summary, body, actions, hints: plainHints, expireTimeout });
    return id;
  }

  GetCapabilities() {
    return this.service.capabilities;
  }

  GetServerInformation() {
    return ['velto-e2e-notifications', 'velto', '1.0', '1.2'];
  }

  CloseNotification() {}
}

NotificationsInterface.configureMembers({
  methods: {
    Notify: { inSignature: 'susssasa{sv}i', outSignature: 'u' },
    GetCapabilities: { inSignature: '', outSignature: 'as' },
    GetServerInformation: { inSignature: '', outSignature: 'ssss' },
    CloseNotification: { inSignature: 'u', outSignature: '' },
  },
});

export class NotificationService {
  /** @param {{capabilities?: string[], logFile?: string}} options */
  constructor({ capabilities = ['body'], logFile } = {}) {
    this.capabilities = capabilities;
    this.logFile = logFile;
    this.calls = [];
    this.nextId = 1;
    this.connection = null;
  }

  record(call) {
    this.calls.push(call);
    if (this.logFile) fs.appendFileSync(this.logFile, JSON.stringify(call) + '\n');
  }

  /** Joins the bus at `address` and takes the well-known name; fails if someone else has it. */
  async start(address) {
    const connection = dbus.sessionBus({ busAddress: address });
    connection.on('error', () => {}); // a dropped connection shows up as failed calls instead
    const reply = await connection.requestName(NAME, dbus.NameFlag.DO_NOT_QUEUE);
    if (reply !== dbus.RequestNameReply.PRIMARY_OWNER) {
      connection.disconnect();
      throw new Error(`cannot own ${NAME} on the test bus (reply ${reply})`);
    }
    connection.export(OBJECT_PATH, new NotificationsInterface(this));
    this.connection = connection;
    return this;
  }

  /** Leaves the bus: from then on the name has no owner. */
  async stop() {
    if (!this.connection) return;
    try {
      await this.connection.releaseName(NAME);
    } finally {
      this.connection.disconnect();
      this.connection = null;
    }
  }

  async waitForCalls(count, timeout = 10000) {
    await waitFor(() => this.calls.length >= count, {
      timeout,
      describe: () => `${count} Notify call(s); got ${this.calls.length}`,
    });
    return this.calls.slice(0, count);
  }
}
