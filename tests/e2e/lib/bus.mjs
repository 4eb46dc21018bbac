// A private D-Bus session bus. It runs as the test user, like a real session bus, and its
// policy also admits root so the harness's own services (the notification service) can join.
// It has no service directories: nothing is ever activated behind the tests' back.
import fs from 'node:fs';
import path from 'node:path';
import { mkdirOwned, spawnAsUser, innerPid, userEnv } from './user.mjs';
import { killTree, signal, waitForExit } from './procs.mjs';

function config(socket, user) {
  return `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="${user.name}"/>
    <allow user="root"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;
}

export async function startBus(dir, user) {
  mkdirOwned(user, dir, 0o700);
  const socket = path.join(dir, 'socket');
  const configFile = path.join(dir, 'session.conf');
  fs.writeFileSync(configFile, config(socket, user));
  fs.chmodSync(configFile, 0o644);
  const child = spawnAsUser(user, 'dbus-daemon', ['--config-file=' + configFile, '--nofork', '--print-address=1'], {
    env: userEnv(user),
  });
  let output = '';
  child.stderr.on('data', (chunk) => (output += chunk));
  const address = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`the session bus did not start within 10 s: ${output}`)), 10000);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`dbus-daemon exited with ${code}: ${output}`));
    });
  });
  const pid = await innerPid(child);
  return new Bus(address, child, pid);
}

export class Bus {
  constructor(address, child, pid) {
    this.address = address;
    this.child = child;
    this.pid = pid;
  }

  get env() {
    return { DBUS_SESSION_BUS_ADDRESS: this.address };
  }

  async stop() {
    if (!this.child) return;
    signal(this.pid, 'SIGTERM');
    if (!(await waitForExit(this.child, 5000))) killTree(this.child.pid);
    this.child = null;
  }
}
