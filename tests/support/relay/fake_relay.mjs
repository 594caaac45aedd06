// A relay service for tests: the relay's side of the control connection
// ("/v2/ws") and of the short-code look-up ("/v2/pairing/resolve"), written
// from the protocol alone with Node's own crypto, so that it shares no code
// with Halvix's C++ ends.
//
//   node fake_relay.mjs [--tls <cert.pem> <key.pem>] [--host-approval auto|manual]
//
// Listens on 127.0.0.1 on a free port and prints one JSON line:
//   {"port": N, "origin": "https://127.0.0.1:N" (or "http://...")}
// It then reads control requests, one JSON object per line on stdin, and
// answers each with one JSON line on stdout, in order (see `control` below).
//
// The relay's rules:
//  - every connection gets {"type":"challenge","nonce": 43 characters} first;
//  - "authenticate" must carry `device`, `endpoint` ("desktop", "chat" or
//    "files") and a DER ECDSA P-256 `signature` over
//    "halvix-relay-challenge/v1" + nonce + "/" + device.id + "/" + endpoint by
//    the device's key, whose SHA-256 in hex is device.id;
//  - a host (role "host", hostID = id) is accepted when approved: at once with
//    --host-approval auto (the default), else after the control request
//    "approveHost" or with an enrolment token named by "bootstrapTokens";
//    until then it gets the error "host_pending_approval";
//  - a client (role "client") is accepted when it is paired with its host:
//    registered earlier, or now with `token` equal to the enrolment token of
//    an open invitation of that host, which the pairing uses up;
//  - "ready" carries the stored device record (with the hardware model of the
//    last authentication) and the ICE list;
//  - after "ready": "devices", "ice", "invite" (hosts), "revoke" (hosts),
//    "route"; anything else gets {"type":"error","error":"unsupported"};
//  - "route" reaches every ready connection of `to` whose endpoint is
//    `toEndpoint`, within the same host's group, as
//    {"type":"route","from","fromEndpoint","payload"}; a route nobody can take
//    is dropped (an "undelivered" event);
//  - when a client's "chat" or "files" connection ends, the host's
//    connections get "chatPeerOffline" or "filePeerOffline" with `from`.
import crypto from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import readline from 'node:readline';
import { WebSocketServer } from 'ws';

const CHALLENGE_LABEL = 'halvix-relay-challenge/v1';
const ENROLMENT_LABEL = 'halvix-enrolment-token/1.0.0';
const ENDPOINTS = new Set(['desktop', 'chat', 'files']);
const INVITATION_SECONDS = 600;

// --- Options -----------------------------------------------------------------

const args = process.argv.slice(2);
let tls = null;
let hostApproval = 'auto';
for (let i = 0; i < args.length; i += 1) {
  if (args[i] === '--tls') {
    tls = { cert: readFileSync(args[i + 1]), key: readFileSync(args[i + 2]) };
    i += 2;
  } else if (args[i] === '--host-approval') {
    hostApproval = args[i + 1];
    i += 1;
  } else {
    throw new Error(`unknown argument ${args[i]}`);
  }
}

// What tests may change at run time ("configure").
const settings = {
  hostApproval,
  bootstrapTokens: [],
  ice: [{ urls: ['stun:127.0.0.1:3478'] }],
  frames: 'text',          // "text" or "binary": how the relay writes its messages
  delayMs: 0,              // added before each routed message is passed on
  answerPings: true,       // false: pings get no pong (ws's own answer is off)
  answerAuthenticate: true, // false: a valid "authenticate" gets no answer at all
  nextNonces: [],          // nonces used, in order, before random ones
  refusals: [],            // {error, count}: the next authentications refused so
  readyPatch: null,        // fields laid over the device record in "ready"
  pairingCodes: [],        // codes used, in order, before random 8-digit ones
  shortCodes: true,        // false: invitations get no short code (a relay that is no official service)
  logRoutes: true,         // false: routed messages leave no event (benchmarks)
  logPings: false,         // true: every ping received leaves a "ping" event
};

// --- State -------------------------------------------------------------------

const devices = new Map();     // id -> {record, approved, revoked}
const invitations = new Map(); // enrolment token -> {host, code, link, expiresAt}
const connections = new Set(); // {id, ws, path, nonce, device, endpoint, ready, silent}
let nextConnectionID = 1;

const events = [];
let nextSeq = 1;
const waiters = [];

function record(event) {
  const entry = { seq: nextSeq, time: Date.now() / 1000, ...event };
  nextSeq += 1;
  events.push(entry);
  for (let i = waiters.length - 1; i >= 0; i -= 1) {
    if (waiters[i].test(entry)) {
      waiters[i].resolve(entry);
      waiters.splice(i, 1);
    }
  }
}

// A pattern matches an event when every key of the pattern holds an equal
// value in the event (objects compared the same way, one level at a time).
function matches(value, pattern) {
  if (pattern === null || typeof pattern !== 'object') return value === pattern;
  if (value === null || typeof value !== 'object') return false;
  return Object.keys(pattern).every((k) => matches(value[k], pattern[k]));
}

// --- Helpers -----------------------------------------------------------------

const sha256 = (data) => crypto.createHash('sha256').update(data).digest();
const hostOf = (device) => (device.role === 'host' ? device.id : device.hostID);

function publicKeyObject(raw) {
  if (raw.length !== 65 || raw[0] !== 4) throw new Error('bad key');
  return crypto.createPublicKey({
    key: {
      kty: 'EC',
      crv: 'P-256',
      x: raw.subarray(1, 33).toString('base64url'),
      y: raw.subarray(33).toString('base64url'),
    },
    format: 'jwk',
  });
}

function enrolmentToken(pairingToken) {
  return sha256(Buffer.from(ENROLMENT_LABEL + pairingToken, 'utf8')).toString('base64url');
}

function randomCode() {
  return String(crypto.randomInt(0, 100000000)).padStart(8, '0');
}

function publicRecord(device) {
  const out = {
    id: device.id,
    name: device.name,
    publicKey: device.publicKey,
    hostID: device.hostID,
    role: device.role,
  };
  if (typeof device.hardwareModel === 'string') out.hardwareModel = device.hardwareModel;
  return out;
}

function describe(connection) {
  return {
    connection: connection.id,
    device: connection.device?.id ?? null,
    endpoint: connection.endpoint ?? null,
  };
}

function write(connection, message) {
  if (connection.ws.readyState !== connection.ws.OPEN) return;
  const text = JSON.stringify(message);
  connection.ws.send(settings.frames === 'binary' ? Buffer.from(text, 'utf8') : text, {
    binary: settings.frames === 'binary',
  });
  if (message.type !== 'route' || settings.logRoutes) {
    record({ kind: 'sent', ...describe(connection), type: message.type, message });
  }
}

function refuse(connection, error) {
  write(connection, { type: 'error', error });
  record({ kind: 'refused', ...describe(connection), error });
  // The client ends the attempt on the error itself; closing a moment later
  // keeps the error ahead of the close.
  setTimeout(() => connection.ws.close(1008), 50);
}

function readyConnectionsOf(id, endpoint) {
  return [...connections].filter(
    (c) => c.ready && c.device.id === id && (endpoint === undefined || c.endpoint === endpoint));
}

// --- Authentication ----------------------------------------------------------

function checkSignature(connection, message) {
  const { device, endpoint, signature } = message;
  if (!device || typeof device !== 'object' || typeof endpoint !== 'string') return false;
  if (!ENDPOINTS.has(endpoint) || typeof signature !== 'string') return false;
  if (typeof device.publicKey !== 'string' || typeof device.id !== 'string') return false;
  const key = Buffer.from(device.publicKey, 'base64');
  if (sha256(key).toString('hex') !== device.id) return false;
  const signed = Buffer.from(`${CHALLENGE_LABEL}${connection.nonce}/${device.id}/${endpoint}`, 'utf8');
  try {
    return crypto.verify('sha256', signed, publicKeyObject(key), Buffer.from(signature, 'base64'));
  } catch {
    return false;
  }
}

// The error text of a refusal, or null when the device may connect.
function admit(message) {
  const { device, token } = message;
  const known = devices.get(device.id);
  if (device.role === 'host') {
    if (known?.revoked) return 'revoked';
    if (device.hostID !== device.id) return 'unauthorized';
    if (known?.approved) return null;
    const bootstrap = typeof token === 'string' && settings.bootstrapTokens.includes(token);
    const approved = settings.hostApproval === 'auto' || bootstrap;
    devices.set(device.id, { record: publicRecord(device), approved, revoked: false });
    return approved ? null : 'host_pending_approval';
  }
  if (device.role !== 'client' || typeof device.hostID !== 'string') return 'unauthorized';
  if (known && !known.revoked && known.record.hostID === device.hostID) return null;
  const invitation = typeof token === 'string' ? invitations.get(token) : undefined;
  if (!invitation || invitation.host !== device.hostID || invitation.expiresAt <= Date.now() / 1000) {
    return known?.revoked ? 'revoked' : 'not_paired';
  }
  invitations.delete(token);
  devices.set(device.id, { record: publicRecord(device), approved: true, revoked: false });
  record({ kind: 'paired', device: device.id, host: device.hostID, code: invitation.code });
  return null;
}

function authenticate(connection, message) {
  if (message.type !== 'authenticate') {
    refuse(connection, 'unauthenticated');
    return;
  }
  if (!checkSignature(connection, message)) {
    refuse(connection, 'bad_signature');
    return;
  }
  const refusal = settings.refusals[0];
  if (refusal) {
    refusal.count -= 1;
    if (refusal.count <= 0) settings.refusals.shift();
    refuse(connection, refusal.error);
    return;
  }
  const error = admit(message);
  if (error) {
    refuse(connection, error);
    return;
  }
  const stored = devices.get(message.device.id);
  // The relay keeps the name it first learnt and the latest hardware model.
  if (typeof message.device.hardwareModel === 'string') {
    stored.record.hardwareModel = message.device.hardwareModel;
  } else {
    delete stored.record.hardwareModel;
  }
  connection.device = stored.record;
  connection.endpoint = message.endpoint;
  record({ kind: 'authenticated', ...describe(connection), token: message.token ?? null });
  if (!settings.answerAuthenticate) return;
  connection.ready = true;
  const device = { ...stored.record, ...(settings.readyPatch ?? {}) };
  for (const [k, v] of Object.entries(device)) if (v === null) delete device[k];
  write(connection, { type: 'ready', device, ice: settings.ice });
}

// --- Messages of a ready connection ------------------------------------------

function groupOf(hostID) {
  return [...devices.values()]
    .filter((d) => !d.revoked && hostOf(d.record) === hostID)
    .map((d) => d.record);
}

function route(connection, message) {
  const { to, toEndpoint, payload } = message;
  if (typeof to !== 'string' || typeof toEndpoint !== 'string' || typeof payload !== 'string') {
    write(connection, { type: 'error', error: 'invalid_route' });
    return;
  }
  const target = devices.get(to);
  const targets = target && !target.revoked && hostOf(target.record) === hostOf(connection.device)
    ? readyConnectionsOf(to, toEndpoint)
    : [];
  if (targets.length === 0) {
    record({ kind: 'undelivered', ...describe(connection), to, toEndpoint });
    return;
  }
  const forward = {
    type: 'route',
    from: connection.device.id,
    fromEndpoint: connection.endpoint,
    payload,
  };
  const deliver = () => targets.forEach((t) => write(t, forward));
  if (settings.delayMs > 0) setTimeout(deliver, settings.delayMs);
  else deliver();
}

function invite(connection, message) {
  if (connection.device.role !== 'host' || typeof message.token !== 'string') {
    write(connection, { type: 'error', error: 'invalid_invite' });
    return;
  }
  const host = connection.device.id;
  for (const [token, invitation] of invitations) {
    if (invitation.host === host) invitations.delete(token);
  }
  let code = null;
  if (settings.shortCodes) code = settings.pairingCodes.length ? settings.pairingCodes.shift() : randomCode();
  const link = typeof message.payload === 'string'
    ? Buffer.from(message.payload, 'base64').toString('utf8')
    : null;
  invitations.set(message.token, {
    host,
    code,
    link,
    expiresAt: Date.now() / 1000 + INVITATION_SECONDS,
  });
  write(connection, code === null ? { type: 'invited' } : { type: 'invited', pairingCode: code });
}

function revoke(connection, message) {
  const target = typeof message.to === 'string' ? devices.get(message.to) : undefined;
  if (connection.device.role !== 'host' || !target || target.record.hostID !== connection.device.id ||
      target.record.role !== 'client') {
    write(connection, { type: 'error', error: 'invalid_revoke' });
    return;
  }
  target.revoked = true;
  for (const c of readyConnectionsOf(message.to)) c.ws.close(1008);
  write(connection, { type: 'revoked', to: message.to });
}

function handleReady(connection, message) {
  switch (message.type) {
    case 'devices':
      write(connection, { type: 'devices', devices: groupOf(hostOf(connection.device)) });
      return;
    case 'ice':
      write(connection, { type: 'ice', ice: settings.ice });
      return;
    case 'route':
      route(connection, message);
      return;
    case 'invite':
      invite(connection, message);
      return;
    case 'revoke':
      revoke(connection, message);
      return;
    default:
      write(connection, { type: 'error', error: 'unsupported' });
  }
}

// --- Connections -------------------------------------------------------------

function accept(ws, request) {
  const connection = {
    id: nextConnectionID,
    ws,
    path: request.url,
    nonce: settings.nextNonces.length
      ? settings.nextNonces.shift()
      : crypto.randomBytes(32).toString('base64url'),
    device: null,
    endpoint: null,
    ready: false,
  };
  nextConnectionID += 1;
  connections.add(connection);
  record({ kind: 'connected', connection: connection.id, path: connection.path });

  ws.on('ping', (data) => {
    if (settings.logPings) record({ kind: 'ping', ...describe(connection) });
    if (settings.answerPings && !connection.silent) ws.pong(data);
    else record({ kind: 'pingIgnored', ...describe(connection) });
  });
  ws.on('message', (data) => {
    let message;
    try {
      message = JSON.parse(data.toString('utf8'));
    } catch {
      refuse(connection, 'invalid_json');
      return;
    }
    if (message === null || typeof message !== 'object' || typeof message.type !== 'string') {
      refuse(connection, 'invalid_message');
      return;
    }
    if (message.type !== 'route' || settings.logRoutes) {
      record({ kind: 'received', ...describe(connection), type: message.type, message });
    }
    if (!connection.ready) authenticate(connection, message);
    else handleReady(connection, message);
  });
  ws.on('close', (code) => {
    connections.delete(connection);
    record({ kind: 'closed', ...describe(connection), code });
    const device = connection.device;
    if (!connection.ready || device.role !== 'client') return;
    const offline = { chat: 'chatPeerOffline', files: 'filePeerOffline' }[connection.endpoint];
    if (!offline || readyConnectionsOf(device.id, connection.endpoint).length > 0) return;
    for (const c of readyConnectionsOf(device.hostID)) write(c, { type: offline, from: device.id });
  });
  ws.on('error', () => {});

  write(connection, { type: 'challenge', nonce: connection.nonce });
}

// --- Short codes -------------------------------------------------------------

function resolveCode(request, response, body) {
  let code;
  try {
    code = JSON.parse(body).code;
  } catch {
    code = undefined;
  }
  const found = [...invitations.values()].find(
    (i) => i.code === code && i.link !== null && i.expiresAt > Date.now() / 1000);
  record({ kind: 'resolve', code: code ?? null, found: Boolean(found) });
  if (!found) {
    response.writeHead(404, { 'Content-Type': 'application/json' });
    response.end('{}');
    return;
  }
  response.writeHead(200, { 'Content-Type': 'application/json' });
  response.end(JSON.stringify({ pairing: found.link }));
}

const server = (tls ? https.createServer(tls) : http.createServer())
  .on('request', (request, response) => {
    const chunks = [];
    request.on('data', (c) => chunks.push(c));
    request.on('end', () => {
      if (request.method === 'POST' && request.url.endsWith('/v2/pairing/resolve')) {
        resolveCode(request, response, Buffer.concat(chunks).toString('utf8'));
      } else {
        response.writeHead(404);
        response.end();
      }
    });
  });

const sockets = new WebSocketServer({ noServer: true, autoPong: false, maxPayload: 16 * 1024 * 1024 });
server.on('upgrade', (request, socket, head) => {
  const path = request.url.split('?')[0];
  if (!path.endsWith('/v2/ws')) {
    socket.end('HTTP/1.1 404 Not Found\r\n\r\n');
    return;
  }
  sockets.handleUpgrade(request, socket, head, (ws) => accept(ws, request));
});

// --- Control -----------------------------------------------------------------
//
// {"op":"configure", <any key of `settings`>...}         -> {"ok":true}
// {"op":"approveHost","id"}                              -> {"ok":bool}
// {"op":"registerDevice","device":{...}}                 -> {"ok":true}   (paired client)
// {"op":"state"}       -> {"devices":[...],"invitations":[...],"connections":[...]}
// {"op":"events","since"?:seq}                           -> {"events":[...]}
// {"op":"waitFor","match":{...},"since"?:seq,"timeoutMs"?} -> {"event":{...}} | {"timeout":true}
// {"op":"drop","device"?,"endpoint"?,"code"?}            -> {"dropped":n}
//      with a code: a close handshake with that code; without: the TCP
//      connection is cut.
// {"op":"silence","device"?,"endpoint"?,"pings":bool}    -> {"silenced":n}
// {"op":"send","device"?,"endpoint"?,"message"?|"raw"?,"binary"?} -> {"sent":n}
//      a message as JSON, or `raw` text as it is (oversized or broken frames)
// {"op":"lastSeq"}                                       -> {"seq":n}
function select(request) {
  return [...connections].filter(
    (c) => (request.device === undefined || c.device?.id === request.device) &&
      (request.endpoint === undefined || c.endpoint === request.endpoint));
}

const control = {
  configure(request) {
    for (const [key, value] of Object.entries(request)) {
      if (key === 'op') continue;
      if (!(key in settings)) throw new Error(`unknown setting ${key}`);
      settings[key] = value;
    }
    return { ok: true };
  },
  approveHost(request) {
    const device = devices.get(request.id);
    if (!device || device.record.role !== 'host') return { ok: false };
    device.approved = true;
    return { ok: true };
  },
  registerDevice(request) {
    const record = publicRecord(request.device);
    devices.set(record.id, { record, approved: true, revoked: false });
    return { ok: true };
  },
  state() {
    return {
      devices: [...devices.values()].map((d) => ({ ...d.record, approved: d.approved, revoked: d.revoked })),
      invitations: [...invitations.entries()].map(([token, i]) => ({ token, ...i })),
      connections: [...connections].map((c) => ({ ...describe(c), path: c.path, ready: c.ready })),
    };
  },
  events(request) {
    return { events: events.filter((e) => e.seq > (request.since ?? 0)) };
  },
  lastSeq() {
    return { seq: nextSeq - 1 };
  },
  waitFor(request) {
    const test = (e) => e.seq > (request.since ?? 0) && matches(e, request.match ?? {});
    const found = events.find(test);
    if (found) return { event: found };
    return new Promise((resolve) => {
      const waiter = { test, resolve: (event) => resolve({ event }) };
      waiters.push(waiter);
      setTimeout(() => {
        const at = waiters.indexOf(waiter);
        if (at >= 0) {
          waiters.splice(at, 1);
          resolve({ timeout: true });
        }
      }, request.timeoutMs ?? 10000);
    });
  },
  drop(request) {
    const chosen = select(request);
    for (const c of chosen) {
      if (request.code !== undefined) c.ws.close(request.code);
      else c.ws.terminate();
    }
    return { dropped: chosen.length };
  },
  silence(request) {
    const chosen = select(request);
    for (const c of chosen) c.silent = request.pings !== false;
    return { silenced: chosen.length };
  },
  send(request) {
    const chosen = select(request);
    for (const c of chosen) {
      if (request.message !== undefined) {
        write(c, request.message);
      } else {
        const data = request.binary ? Buffer.from(request.raw, 'utf8') : request.raw;
        c.ws.send(data, { binary: Boolean(request.binary) });
      }
    }
    return { sent: chosen.length };
  },
};

// Answers go out in the order the requests came, even when one waits.
let answered = Promise.resolve();
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const answer = (async () => {
    try {
      const request = JSON.parse(line);
      const handler = control[request.op];
      if (!handler) throw new Error(`unknown op ${request.op}`);
      return await handler(request);
    } catch (e) {
      return { error: String(e.message ?? e) };
    }
  })();
  answered = answered.then(async () => {
    process.stdout.write(`${JSON.stringify(await answer)}\n`);
  });
}).on('close', () => process.exit(0));

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  process.stdout.write(`${JSON.stringify({ port, origin: `${tls ? 'https' : 'http'}://127.0.0.1:${port}` })}\n`);
});
