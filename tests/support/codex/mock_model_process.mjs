// Runs mock_model.mjs as a child and talks to it over its JSON lines.
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'mock_model.mjs');

export class MockModelProcess {
  static async start() {
    const model = new MockModelProcess();
    model.port = (await model.#next()).port;
    return model;
  }

  constructor() {
    this.child = spawn(process.execPath, [script], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.readers = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const reader = this.readers.shift();
      if (reader) reader(JSON.parse(line));
      else this.lines.push(JSON.parse(line));
    });
  }

  #next() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve) => this.readers.push(resolve));
  }

  command(command) {
    this.child.stdin.write(JSON.stringify(command) + '\n');
    return this.#next();
  }

  enqueue(...steps) {
    return this.command({ enqueue: steps });
  }

  stop() {
    this.child.stdin.end();
  }
}
