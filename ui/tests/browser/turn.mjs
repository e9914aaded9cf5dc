// A real TURN relay for the call tests: Debian's coturn on 127.0.0.1 with a
// long-term credential, started on a free port and stopped by the test.
import { spawn } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { mkdtemp, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';

const TURNSERVER = process.env.KOR_TURNSERVER || '/usr/bin/turnserver';

function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const s = createSocket('udp4');
    s.on('error', reject);
    s.bind(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function startTurn() {
  if (!existsSync(TURNSERVER)) throw new Error(`no TURN server at ${TURNSERVER} (Debian package coturn)`);
  const dir = await mkdtemp(join(tmpdir(), 'kor-turn-'));
  const port = await freeUdpPort();
  const username = 'kor';
  const credential = randomBytes(12).toString('hex');
  const minPort = 49152 + Math.floor(Math.random() * 12000);
  const proc = spawn(
    TURNSERVER,
    [
      '-n',
      '--listening-ip=127.0.0.1',
      '--relay-ip=127.0.0.1',
      `--listening-port=${port}`,
      `--min-port=${minPort}`,
      `--max-port=${minPort + 400}`,
      '--lt-cred-mech',
      `--user=${username}:${credential}`,
      '--realm=korvale.test',
      '--no-tls',
      '--no-dtls',
      '--no-tcp-relay',
      '--no-cli',
      '--allow-loopback-peers',
      '--no-software-attribute',
      `--userdb=${join(dir, 'turndb')}`,
      `--pidfile=${join(dir, 'turn.pid')}`,
      '--log-file=stdout',
      '--simple-log',
      '--verbose',
    ],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let log = '';
  proc.stdout.on('data', (d) => (log += d));
  proc.stderr.on('data', (d) => (log += d));
  // Ready once it listens.
  const deadline = Date.now() + 10_000;
  while (!/listener opened on|Total General servers/i.test(log)) {
    if (proc.exitCode !== null) throw new Error(`turnserver ended: ${log.slice(-2000)}`);
    if (Date.now() > deadline) throw new Error(`turnserver did not start: ${log.slice(-2000)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    urls: [`turn:127.0.0.1:${port}?transport=udp`],
    username,
    credential,
    log: () => log,
    async stop() {
      proc.kill('SIGTERM');
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
      await rm(dir, { recursive: true, force: true });
    },
  };
}
