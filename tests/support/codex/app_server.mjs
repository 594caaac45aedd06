// A small JSON-RPC client of a real Codex app-server over its standard input
// and output, for scripts that record what the server sends.
import { spawn } from 'node:child_process';
import readline from 'node:readline';

import { codexCli, offlineEnvironment } from './codex_home.mjs';

export class AppServer {
  constructor(home, { extraArgs = [] } = {}) {
    this.child = spawn(codexCli, ['app-server', ...extraArgs, '--listen', 'stdio://'], {
      env: { ...process.env, ...offlineEnvironment(home) },
      stdio: ['pipe', 'pipe', 'ignore'],
    });
    this.nextId = 1;
    this.waiting = new Map();
    this.listeners = new Set();
    this.onServerRequest = null;
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => this.#handle(line));
  }

  #handle(line) {
    const message = JSON.parse(line);
    if (message.method !== undefined && message.id !== undefined && message.id !== null) {
      for (const listener of this.listeners) listener(message);
      if (this.onServerRequest) this.onServerRequest(message);
    } else if (message.method !== undefined) {
      for (const listener of this.listeners) listener(message);
    } else if (this.waiting.has(message.id)) {
      const { resolve, reject } = this.waiting.get(message.id);
      this.waiting.delete(message.id);
      if (message.error) reject(Object.assign(new Error(message.error.message), message.error));
      else resolve(message.result ?? {});
    }
  }

  send(message) {
    this.child.stdin.write(JSON.stringify(message) + '\n');
  }

  call(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.send({ id, method, params });
    });
  }

  respond(id, result) {
    this.send({ id, result });
  }

  async initialize() {
    const result = await this.call('initialize', {
      clientInfo: { name: 'halvix_host', title: 'Orvy Host', version: '2.0' },
      capabilities: {
        experimentalApi: true,
        requiredHumanApproval: true,
        mcpServerOpenaiFormElicitation: true,
        extensions: { 'openai/form': {} },
      },
    });
    this.send({ method: 'initialized' });
    return result;
  }

  // Every message the server sends until `done(message)` holds, in order.
  collectUntil(done, timeoutMs = 60000) {
    return new Promise((resolve, reject) => {
      const seen = [];
      const timer = setTimeout(() => {
        this.listeners.delete(listener);
        reject(new Error(`timed out after ${seen.length} messages`));
      }, timeoutMs);
      const listener = (message) => {
        seen.push(message);
        if (done(message)) {
          clearTimeout(timer);
          this.listeners.delete(listener);
          resolve(seen);
        }
      };
      this.listeners.add(listener);
    });
  }

  // Resolves once the server process has exited.
  close() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return Promise.resolve();
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.stdin.end();
    this.child.kill('SIGTERM');
    return exited;
  }
}
