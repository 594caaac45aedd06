// Records what a real Codex app-server sends during one turn of each scenario
// below into tests/data/codex/items/<scenario>.jsonl: every notification and
// server request from the turn's start to its "turn/completed", one JSON
// message per line, as the server wrote it. Paths of the test's own folders are
// replaced by /home/user/project (the workspace) and /home/user/.codex (the
// Codex home) so that the files do not depend on the machine.
//
//   node tests/support/codex/record_items.mjs [scenario...]
import fs from 'node:fs';
import path from 'node:path';

import { AppServer } from './app_server.mjs';
import { makeCodexHome, sourceRoot } from './codex_home.mjs';
import { MockModelProcess } from './mock_model_process.mjs';

const outDir = path.join(sourceRoot, 'tests', 'data', 'codex', 'items');

const addFile = '*** Begin Patch\n*** Add File: notes.txt\n+first line\n+second line\n*** End Patch';
const updateFile =
  '*** Begin Patch\n*** Update File: notes.txt\n@@\n first line\n-second line\n+second line, changed\n*** End Patch';

// prompt: what the user sends; steps: one model answer per model request;
// thread: thread/start parameters; answer: reply to each server request.
const scenarios = {
  'agent-message': {
    prompt: 'Say hello.',
    steps: [[{ reasoning: 'Greeting the user.', detail: 'The user wants a greeting.' }, { text: 'Hello! How can I help?' }]],
  },
  'commentary-and-final': {
    prompt: 'Look around, then answer.',
    steps: [
      [{ text: 'Let me check the folder first.', phase: 'commentary' }, { command: 'ls' }],
      [{ text: 'The folder is empty.', phase: 'final_answer' }],
    ],
  },
  'command-execution': {
    prompt: 'Print a greeting from the shell.',
    steps: [[{ command: "printf 'hello\\nworld\\n'" }], [{ text: 'The command printed two lines.' }]],
  },
  'command-failed': {
    prompt: 'Run a failing command.',
    steps: [[{ command: 'ls /no/such/folder' }], [{ text: 'The folder does not exist.' }]],
  },
  'command-approval': {
    prompt: 'Create a file with the shell.',
    thread: { approvalPolicy: 'untrusted', sandbox: 'danger-full-access' },
    steps: [[{ command: 'touch created-by-command.txt' }], [{ text: 'Created the file.' }]],
    answer: () => ({ decision: 'accept' }),
  },
  'command-declined': {
    prompt: 'Remove a file with the shell.',
    thread: { approvalPolicy: 'untrusted', sandbox: 'danger-full-access' },
    steps: [[{ command: 'rm -f missing.txt' }], [{ text: 'You declined, so nothing was removed.' }]],
    answer: () => ({ decision: 'decline' }),
  },
  'file-change': {
    prompt: 'Write some notes, then change them.',
    steps: [[{ patch: addFile }], [{ patch: updateFile }], [{ text: 'Wrote and updated notes.txt.' }]],
  },
  'file-change-approval': {
    prompt: 'Write some notes.',
    thread: { approvalPolicy: 'untrusted', sandbox: 'read-only' },
    steps: [[{ patch: addFile }], [{ text: 'Wrote notes.txt.' }]],
    answer: () => ({ decision: 'accept' }),
  },
  'web-search': {
    prompt: 'Search the web.',
    steps: [[{ webSearch: 'halvix release notes' }, { text: 'Here is what I found.' }]],
  },
  'user-input': {
    prompt: 'Ask me which colour I like.',
    appServerArgs: ['--enable', 'default_mode_request_user_input'],
    steps: [
      [
        {
          userInput: [
            {
              id: 'colour',
              header: 'Colour',
              question: 'Which colour do you like?',
              options: [
                { label: 'Blue', description: 'The colour of the sky' },
                { label: 'Green', description: 'The colour of grass' },
              ],
            },
          ],
        },
      ],
      [{ text: 'Blue it is.' }],
    ],
    answer: () => ({ answers: { colour: { answers: ['Blue'] } } }),
  },
};

async function record(name, scenario) {
  const model = await MockModelProcess.start();
  const paths = makeCodexHome(model.port);
  const server = new AppServer(paths.home, { extraArgs: scenario.appServerArgs ?? [] });
  try {
    await server.initialize();
    const started = await server.call('thread/start', { cwd: paths.workspace, ...(scenario.thread ?? {}) });
    const threadId = started.thread.id;
    await model.enqueue(...scenario.steps);
    server.onServerRequest = (request) => {
      server.respond(request.id, scenario.answer ? scenario.answer(request) : {});
    };
    const collected = server.collectUntil(
      (m) => m.method === 'turn/completed' && m.params?.threadId === threadId,
    );
    await server.call('turn/start', { threadId, input: [{ type: 'text', text: scenario.prompt, text_elements: [] }] });
    const messages = await collected;
    const text = messages
      .map((m) => JSON.stringify(m))
      .join('\n')
      .replaceAll(fs.realpathSync(paths.workspace), '/home/user/project')
      .replaceAll(paths.workspace, '/home/user/project')
      .replaceAll(fs.realpathSync(paths.home), '/home/user/.codex')
      .replaceAll(paths.home, '/home/user/.codex');
    fs.writeFileSync(path.join(outDir, `${name}.jsonl`), text + '\n');
    const kinds = new Set(messages.filter((m) => m.method === 'item/completed').map((m) => m.params.item.type));
    console.log(`${name}: ${messages.length} messages, items ${[...kinds].join(', ')}`);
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
