#!/usr/bin/env node
// A scripted stand-in for the Codex command-line tool, for the cases the
// real app-server cannot be made to produce (odd ids, broken answers, huge or
// cut-off lines, a child process of its own).
//
//   fake_app_server.mjs features list   the feature names in HX_FAKE_CODEX_FEATURES
//                                       (comma-separated); hangs when
//                                       HX_FAKE_CODEX_FEATURES_HANG is set
//   fake_app_server.mjs app-server ...  runs the actions in HX_FAKE_CODEX_SCRIPT
//   fake_app_server.mjs sandbox ... -- command...
//                                       runs the command as it is: a tool
//                                       whose sandbox holds nothing
//
// Every run appends {"argv", "path", "cwd", "rustLog"} to HX_FAKE_CODEX_RECORD
// when set (rustLog: RUST_LOG, null when unset), and each message it reads, as
// one line, to HX_FAKE_CODEX_MESSAGES when set.
// Actions, one after another (then it waits for its input to end):
//   {"await": "method"}        wait for a message with this method ("last")
//   {"awaitId": id}            wait for an answer (no method) with this id ("last")
//   {"reply": {...}}           answer "last": {"id": <its id>, ...}
//   {"json": {...}}            write the object as one line
//   {"raw": "text"}            write the text as it is (no line feed added)
//   {"rawBase64": "..."}       write these bytes, which need not be UTF-8
//   {"bigNotification": n}     a notification line of exactly n bytes
//   {"echoLast": true}         {"method": "echo", "params": {"message": last}}
//   {"replyEcho": true}        answer "last" with {"result": {"message": last}}
//   {"stderr": "text"}         write the text to standard error as it is
//   {"awaitFile": "path"}      wait until the test makes this file (a marker
//                              that the client has handled what came before)
//   {"spawnTool": true}        start a tool process (`sleep 600`, deaf to SIGTERM)
//                              in the server's process group and report its pid
//   {"ignoreTerm": true}       ignore SIGTERM and the end of input, like a server that hangs
//   {"closeOutput": true}      close standard output (end of stream)
//   {"exit": code}
//   {"stampedBursts": "method"} from then on answers every request: one with
//                              this method with {} and then, written as fast as
//                              the reader takes them, params.count notifications
//                              of the running turn params.turnId of
//                              params.threadId (after its "turn/started" when
//                              params.startTurn), each stamped with
//                              CLOCK_MONOTONIC in nanoseconds as it is written:
//                              completed agent messages "<ns> xx..." of
//                              params.bytes characters, or with params.delta
//                              agent-message deltas "<ns>;" of item
//                              params.itemId; any other request with {}
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import readline from 'node:readline';

const args = process.argv.slice(2);
if (process.env.HX_FAKE_CODEX_RECORD) {
  fs.appendFileSync(
    process.env.HX_FAKE_CODEX_RECORD,
    JSON.stringify({ argv: args, path: process.env.PATH, cwd: process.cwd(), rustLog: process.env.RUST_LOG ?? null }) +
      '\n',
  );
}

if (args[0] === 'features' && args[1] === 'list') {
  if (process.env.HX_FAKE_CODEX_FEATURES_HANG) setInterval(() => {}, 1000);
  else {
    for (const name of (process.env.HX_FAKE_CODEX_FEATURES ?? '').split(',').filter(Boolean)) {
      fs.writeSync(1, `${name.padEnd(40)} stable             true\n`);
    }
    process.exit(0);
  }
} else if (args[0] === 'sandbox') {
  const command = args.slice(args.indexOf('--') + 1);
  const child = spawn(command[0], command.slice(1), { stdio: 'inherit' });
  child.on('exit', (code) => process.exit(code ?? 1));
} else {
  const write = (text) => fs.writeSync(1, text);
  const received = [];
  const waiting = [];
  let last = null;
  const input = readline.createInterface({ input: process.stdin });
  input.on('line', (line) => {
    const message = JSON.parse(line);
    if (process.env.HX_FAKE_CODEX_MESSAGES) fs.appendFileSync(process.env.HX_FAKE_CODEX_MESSAGES, line + '\n');
    const index = waiting.findIndex((w) =>
      w.anyRequest
        ? message.method !== undefined && message.id !== undefined
        : w.method !== undefined
          ? w.method === message.method
          : message.method === undefined && w.id === message.id);
    if (index >= 0) waiting.splice(index, 1)[0].resolve(message);
    else received.push(message);
  });
  let stubborn = false;
  input.on('close', () => {
    if (!stubborn) process.exit(0);
  });
  const awaitMethod = (method) => {
    const index = received.findIndex((m) => m.method === method);
    if (index >= 0) return Promise.resolve(received.splice(index, 1)[0]);
    return new Promise((resolve) => waiting.push({ method, resolve }));
  };
  const awaitAnswer = (id) => {
    const index = received.findIndex((m) => m.method === undefined && m.id === id);
    if (index >= 0) return Promise.resolve(received.splice(index, 1)[0]);
    return new Promise((resolve) => waiting.push({ id, resolve }));
  };

  const awaitRequest = () => {
    const index = received.findIndex((m) => m.method !== undefined && m.id !== undefined);
    if (index >= 0) return Promise.resolve(received.splice(index, 1)[0]);
    return new Promise((resolve) => waiting.push({ anyRequest: true, resolve }));
  };
  // process.hrtime reads CLOCK_MONOTONIC on Linux, the clock the reader
  // compares with.
  const stamp = () => process.hrtime.bigint().toString();
  const stampedBurst = (p) => {
    if (p.startTurn) {
      const turn = { id: p.turnId, items: [], status: 'inProgress', error: null };
      write(JSON.stringify({ method: 'turn/started', params: { threadId: p.threadId, turn } }) + '\n');
    }
    for (let i = 0; i < p.count; ++i) {
      if (p.delta) {
        const params = { threadId: p.threadId, turnId: p.turnId, itemId: p.itemId, delta: `${stamp()};` };
        write(JSON.stringify({ method: 'item/agentMessage/delta', params }) + '\n');
      } else {
        const head = `${stamp()} `;
        const item = { type: 'agentMessage', id: `msg_${p.turnId}_${i}`, text: head.padEnd(p.bytes ?? 0, 'x') };
        write(JSON.stringify({ method: 'item/completed', params: { threadId: p.threadId, turnId: p.turnId, item } }) + '\n');
      }
    }
  };
  const serveStampedBursts = async (method) => {
    for (;;) {
      const request = await awaitRequest();
      write(JSON.stringify({ id: request.id, result: {} }) + '\n');
      if (request.method === method) stampedBurst(request.params ?? {});
    }
  };

  const script = JSON.parse(fs.readFileSync(process.env.HX_FAKE_CODEX_SCRIPT, 'utf8'));
  for (const action of script) {
    if (action.await !== undefined) last = await awaitMethod(action.await);
    else if (action.awaitId !== undefined) last = await awaitAnswer(action.awaitId);
    else if (action.reply !== undefined) write(JSON.stringify({ id: last.id, ...action.reply }) + '\n');
    else if (action.json !== undefined) write(JSON.stringify(action.json) + '\n');
    else if (action.raw !== undefined) write(action.raw);
    else if (action.rawBase64 !== undefined) write(Buffer.from(action.rawBase64, 'base64'));
    else if (action.bigNotification !== undefined) {
      const head = '{"method":"big","params":{"pad":"';
      const tail = '"}}\n';
      write(head + 'x'.repeat(action.bigNotification - head.length - tail.length) + tail);
    } else if (action.echoLast) write(JSON.stringify({ method: 'echo', params: { message: last } }) + '\n');
    else if (action.spawnTool) {
      const tool = spawn('/bin/sh', ['-c', 'trap "" TERM; exec sleep 600'], { stdio: 'ignore' });
      write(JSON.stringify({ method: 'tool', params: { pid: tool.pid } }) + '\n');
    } else if (action.ignoreTerm) {
      stubborn = true;
      process.on('SIGTERM', () => {});
    } else if (action.replyEcho) write(JSON.stringify({ id: last.id, result: { message: last } }) + '\n');
    else if (action.stderr !== undefined) fs.writeSync(2, action.stderr);
    else if (action.awaitFile !== undefined) {
      while (!fs.existsSync(action.awaitFile)) await new Promise((resolve) => setTimeout(resolve, 5));
    }
    else if (action.closeOutput) fs.closeSync(1);
    else if (action.exit !== undefined) process.exit(action.exit);
    else if (action.stampedBursts !== undefined) await serveStampedBursts(action.stampedBursts);
  }
}
