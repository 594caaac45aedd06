// Records the rollout files a real Codex app-server writes for the scenarios
// below into tests/data/codex/rollouts/<scenario>.jsonl, whole, as the server
// wrote them. Paths of the test's own folders are replaced by
// /home/user/project (the workspace) and /home/user/.codex (the Codex home)
// so that the files do not depend on the machine.
//
//   node tests/support/codex/record_rollouts.mjs [scenario...]
import fs from 'node:fs';
import path from 'node:path';

import { AppServer } from './app_server.mjs';
import { makeCodexHome, sourceRoot } from './codex_home.mjs';
import { MockModelProcess } from './mock_model_process.mjs';

const outDir = path.join(sourceRoot, 'tests', 'data', 'codex', 'rollouts');

const patch = '*** Begin Patch\n*** Update File: a\n@@\n-one\n+two\n*** Add File: b\n+new\n*** End Patch';

// turns: one entry per turn, each the model's steps; interrupt: the last turn
// is held open and interrupted after its items are written.
const scenarios = {
  'two-turns': {
    turns: [
      [[{ text: 'First answer.' }]],
      [
        [
          { reasoning: 'Looking around.' },
          { text: 'Checking the folder.', phase: 'commentary' },
          { command: 'ls', workdir: 'sub' },
        ],
        [{ patch }],
        [{ text: 'All done.', phase: 'final_answer' }],
      ],
    ],
  },
  interrupted: {
    turns: [[{ items: [{ text: 'Working on it.', phase: 'commentary' }, { command: 'echo hi' }], hold: true }]],
    interrupt: true,
  },
};

function rolloutOf(home, threadId) {
  const found = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name.endsWith(`-${threadId}.jsonl`)) found.push(full);
    }
  };
  walk(path.join(home, 'sessions'));
  return found[0];
}

async function record(name, scenario) {
  const model = await MockModelProcess.start();
  const paths = makeCodexHome(model.port);
  fs.mkdirSync(path.join(paths.workspace, 'sub'));
  fs.writeFileSync(path.join(paths.workspace, 'a'), 'one\n');
  const server = new AppServer(paths.home);
  try {
    await server.initialize();
    const started = await server.call('thread/start', { cwd: paths.workspace });
    const threadId = started.thread.id;
    for (const [index, steps] of scenario.turns.entries()) {
      const resolved = JSON.parse(JSON.stringify(steps).replaceAll('"workdir":"sub"',
        `"workdir":${JSON.stringify(path.join(paths.workspace, 'sub'))}`));
      await model.enqueue(...resolved);
      const last = index === scenario.turns.length - 1;
      const waitFor = last && scenario.interrupt
        ? (m) => m.method === 'item/completed' && m.params?.item?.type === 'commandExecution'
        : (m) => m.method === 'turn/completed' && m.params?.threadId === threadId;
      const collected = server.collectUntil(waitFor);
      const turn = await server.call('turn/start', {
        threadId, input: [{ type: 'text', text: `Turn ${index + 1}.`, text_elements: [] }],
      });
      await collected;
      if (last && scenario.interrupt) {
        const ended = server.collectUntil((m) => m.method === 'turn/completed');
        await server.call('turn/interrupt', { threadId, turnId: turn.turn.id });
        await ended;
      }
    }
    // The server writes the file behind its notifications; let it settle.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const text = fs.readFileSync(rolloutOf(paths.home, threadId), 'utf8')
      .replaceAll(fs.realpathSync(paths.workspace), '/home/user/project')
      .replaceAll(paths.workspace, '/home/user/project')
      .replaceAll(fs.realpathSync(paths.home), '/home/user/.codex')
      .replaceAll(paths.home, '/home/user/.codex');
    fs.writeFileSync(path.join(outDir, `${name}.jsonl`), text);
    console.log(`${name}: ${text.split('\n').filter(Boolean).length} records`);
  } finally {
    await server.close();
    model.stop();
    fs.rmSync(paths.base, { recursive: true, force: true });
  }
}

const wanted = process.argv.slice(2);
fs.mkdirSync(outDir, { recursive: true });
for (const [name, scenario] of Object.entries(scenarios)) {
  if (wanted.length && !wanted.includes(name)) continue;
  await record(name, scenario);
}
process.exit(0);
