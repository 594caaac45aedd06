#!/usr/bin/env node
// A stand-in for the real Codex command-line tool behind the shim.
//
// Every run appends {"argv", "env", "pid", "pgid", "sid", "fds"} to
// HX_FAKE_CLI_RECORD ("env" holds the variables the shim sets or removes;
// "fds" where each open descriptor points).
//   app-server ... --listen unix://PATH   a WebSocket JSON-RPC server on PATH:
//       HX_FAKE_CLI_MODE=exit  exits at once with status 3
//       HX_FAKE_CLI_MODE=hang  never listens
//       a thread is reported active while the file HX_FAKE_CLI_BUSY_FILE exists
//   anything else                        prints its argv as JSON and exits with
//                                        HX_FAKE_CLI_STATUS (default 0)
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const args = process.argv.slice(2);
const env = process.env;

function procStat() {
  const text = fs.readFileSync('/proc/self/stat', 'utf8');
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { pgid: Number(fields[2]), sid: Number(fields[3]) };
}
function openDescriptors() {
  const out = {};
  for (const fd of fs.readdirSync('/proc/self/fd')) {
    try {
      out[fd] = fs.readlinkSync(`/proc/self/fd/${fd}`);
    } catch {
      // Closed while listing (the listing's own descriptor).
    }
  }
  return out;
}

if (env.HX_FAKE_CLI_RECORD) {
  const watched = {};
  for (const name of ['CODEX_APP_RUNTIME_CLI_PATH', 'CODEX_CLI_PATH', 'CODEX_HOME', 'HX_MARKER', 'GIT_CONFIG_COUNT']) {
    watched[name] = env[name] ?? null;
  }
  fs.appendFileSync(
    env.HX_FAKE_CLI_RECORD,
    JSON.stringify({ argv: args, env: watched, pid: process.pid, ...procStat(), fds: openDescriptors() }) + '\n',
  );
}

const listen = args.indexOf('--listen');
const address = listen >= 0 ? args[listen + 1] : undefined;
if (!args.includes('app-server') || !address?.startsWith('unix://')) {
  process.stdout.write(JSON.stringify({ fakeCli: args }) + '\n');
  process.exit(Number(env.HX_FAKE_CLI_STATUS ?? 0));
}
if (env.HX_FAKE_CLI_MODE === 'exit') process.exit(3);
if (env.HX_FAKE_CLI_MODE === 'hang') {
  setInterval(() => {}, 1000);
} else {
  const require = createRequire(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'package.json'));
  const { WebSocketServer } = require('ws');
  const busy = () => env.HX_FAKE_CLI_BUSY_FILE && fs.existsSync(env.HX_FAKE_CLI_BUSY_FILE);
  const server = http.createServer();
  const sockets = new WebSocketServer({ server });
  sockets.on('connection', (socket) => {
    socket.on('message', (data) => {
      const message = JSON.parse(data.toString());
      if (message.id === undefined) return;
      let result = {};
      if (message.method === 'initialize') result = { userAgent: 'fake-real-cli/1' };
      if (message.method === 'thread/loaded/list') result = { data: busy() ? ['t1'] : [] };
      if (message.method === 'thread/list') result = { data: [{ id: 't1', status: { type: busy() ? 'active' : 'idle' } }] };
      socket.send(JSON.stringify({ jsonrpc: '2.0', id: message.id, result }));
    });
  });
  server.on('error', () => process.exit(4));
  server.listen(address.slice('unix://'.length));
}
