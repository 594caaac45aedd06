// A model provider for tests: speaks the Responses streaming API on 127.0.0.1
// so that a real Codex app-server completes whole turns offline.
//
//   node mock_model.mjs [--script FILE] [--log FILE]
//
// Prints {"port": N} on its first line, then answers one JSON line for every
// JSON line it reads on standard input; it ends when standard input ends.
//   {"enqueue": [step, ...]}   queue answers, one step per model request
//   {"requests": true}         {"requests": [{path, input, tools}...]} seen so far
//   {"pending": true}          {"pending": n} steps not used yet
//   {"release": true}          let every held ("hold") answer finish
//   {"drop": true}             {"dropped": n} forget the steps not used yet
//
// A step is a list of output items (or {"items": [...], "hold": true} to keep
// the answer open after its items until "release" or the client goes away),
// or {"fail": "message", "status"?: 500} to fail the request with that HTTP
// status and an error body carrying the message.
// Items, in the order the model "says" them:
//   {"text": "...", "phase"?: "commentary"|"final_answer"}  assistant message, streamed in pieces
//   {"reasoning": "summary", "detail"?: "raw reasoning text"}
//   {"command": "echo hi", "workdir"?, "tty"?, "login"?: false, "escalate"?: "why"}
//                                                            a shell command (exec_command)
//   {"patch": "*** Begin Patch\n...*** End Patch"}          a file change (apply_patch)
//   {"webSearch": "query"}
//   {"userInput": [{"id": "q", "header": "H", "question": "Q?", "options": [...]}]}
//   {"functionCall": {"name": "...", "arguments": {...}}}
//   {"raw": <Responses output item>}
// A request finding the queue empty is answered with the text "OK".
import fs from 'node:fs';
import http from 'node:http';
import readline from 'node:readline';

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};

const queue = [];
const seen = [];
const held = new Set();
let counter = 0;
const logFile = option('--log');
const log = (line) => {
  if (logFile) fs.appendFileSync(logFile, line + '\n');
};

if (option('--script')) {
  for (const step of JSON.parse(fs.readFileSync(option('--script'), 'utf8'))) queue.push(step);
}

const nextId = (prefix) => `${prefix}_${++counter}`;

// The model's words arrive in a few pieces, as a real stream would send them.
function pieces(text) {
  const out = text.match(/\S+\s*|\s+/g) ?? [];
  return out.length ? out : [''];
}

function summarize(body) {
  return {
    input: (body.input ?? []).slice(-6).map((item) => ({
      type: item.type,
      role: item.role,
      name: item.name,
      call_id: item.call_id,
      text: Array.isArray(item.content)
        ? item.content.map((c) => c.text ?? '').join('')
        : undefined,
      output: typeof item.output === 'string' ? item.output.slice(0, 4000) : item.output,
    })),
    tools: (body.tools ?? []).map((tool) => tool.name ?? tool.type),
    model: body.model,
  };
}

function streamStep(res, step) {
  const items = Array.isArray(step) ? step : (step.items ?? []);
  const responseId = nextId('resp');
  const send = (event) => res.write(`event: ${event.type}\ndata: ${JSON.stringify(event)}\n\n`);
  send({ type: 'response.created', response: { id: responseId } });
  items.forEach((item, index) => {
    for (const event of itemEvents(item, index)) send(event);
  });
  const complete = () => {
    send({
      type: 'response.completed',
      response: {
        id: responseId,
        usage: { input_tokens: 100, output_tokens: 20, total_tokens: 120 },
      },
    });
    res.end();
  };
  if (!Array.isArray(step) && step.hold) {
    held.add(complete);
    res.on('close', () => held.delete(complete));
  } else {
    complete();
  }
}

function itemEvents(spec, index) {
  const events = [];
  const added = (item) => events.push({ type: 'response.output_item.added', output_index: index, item });
  const done = (item) => events.push({ type: 'response.output_item.done', output_index: index, item });
  if (spec.text !== undefined) {
    const id = nextId('msg');
    const base = { type: 'message', role: 'assistant', id };
    if (spec.phase) base.phase = spec.phase;
    added({ ...base, content: [] });
    for (const delta of pieces(spec.text)) {
      events.push({ type: 'response.output_text.delta', output_index: index, item_id: id, content_index: 0, delta });
    }
    done({ ...base, content: [{ type: 'output_text', text: spec.text, annotations: [] }] });
  } else if (spec.reasoning !== undefined) {
    const id = nextId('rs');
    added({ type: 'reasoning', id, summary: [] });
    events.push({ type: 'response.reasoning_summary_part.added', output_index: index, item_id: id, summary_index: 0, part: { type: 'summary_text', text: '' } });
    for (const delta of pieces(spec.reasoning)) {
      events.push({ type: 'response.reasoning_summary_text.delta', output_index: index, item_id: id, summary_index: 0, delta });
    }
    const item = { type: 'reasoning', id, summary: [{ type: 'summary_text', text: spec.reasoning }] };
    if (spec.detail !== undefined) {
      for (const delta of pieces(spec.detail)) {
        events.push({ type: 'response.reasoning_text.delta', output_index: index, item_id: id, content_index: 0, delta });
      }
      item.content = [{ type: 'reasoning_text', text: spec.detail }];
    }
    done(item);
  } else if (spec.command !== undefined) {
    // Without a login shell: a login profile can take seconds to load.
    const callArgs = { cmd: spec.command, login: spec.login ?? false, yield_time_ms: spec.yieldTimeMs ?? 10000 };
    if (spec.workdir) callArgs.workdir = spec.workdir;
    if (spec.tty !== undefined) callArgs.tty = spec.tty;
    if (spec.escalate) {
      callArgs.sandbox_permissions = 'require_escalated';
      callArgs.justification = spec.escalate;
    }
    functionCall(events, index, 'exec_command', callArgs);
  } else if (spec.patch !== undefined) {
    const id = nextId('ctc');
    const item = { type: 'custom_tool_call', id, call_id: nextId('call'), name: 'apply_patch', status: 'completed' };
    added({ ...item, input: '' });
    events.push({ type: 'response.custom_tool_call_input.delta', output_index: index, item_id: id, delta: spec.patch });
    done({ ...item, input: spec.patch });
  } else if (spec.webSearch !== undefined) {
    const id = nextId('ws');
    added({ type: 'web_search_call', id, status: 'in_progress' });
    done({ type: 'web_search_call', id, status: 'completed', action: { type: 'search', query: spec.webSearch } });
  } else if (spec.userInput !== undefined) {
    functionCall(events, index, 'request_user_input', { questions: spec.userInput });
  } else if (spec.functionCall !== undefined) {
    functionCall(events, index, spec.functionCall.name, spec.functionCall.arguments ?? {});
  } else if (spec.raw !== undefined) {
    done(spec.raw);
  }
  return events;
}

function functionCall(events, index, name, callArgs) {
  const item = { type: 'function_call', id: nextId('fc'), call_id: nextId('call'), name };
  const text = JSON.stringify(callArgs);
  events.push({ type: 'response.output_item.added', output_index: index, item: { ...item, arguments: '' } });
  events.push({ type: 'response.function_call_arguments.delta', output_index: index, item_id: item.id, delta: text });
  events.push({ type: 'response.output_item.done', output_index: index, item: { ...item, arguments: text } });
}

const server = http.createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (chunk) => (body += chunk));
  req.on('end', () => {
    log(`${req.method} ${req.url}`);
    if (req.method === 'POST' && req.url.endsWith('/responses')) {
      let parsed = {};
      try {
        parsed = JSON.parse(body);
      } catch {
        // Logged below with an empty summary; the answer still goes out.
      }
      seen.push({ path: req.url, ...summarize(parsed) });
      const step = queue.length ? queue.shift() : [{ text: 'OK' }];
      if (!Array.isArray(step) && step.fail !== undefined) {
        res.writeHead(step.status ?? 500, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: step.fail, type: 'server_error' } }));
        return;
      }
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      streamStep(res, step);
    } else if (req.headers.upgrade) {
      // The built-in openai provider tries a Responses WebSocket first; 426
      // sends it to the streaming HTTP API at once instead of after retries.
      res.writeHead(426, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: 'use the HTTP API' } }));
    } else if (req.method === 'GET' && req.url.includes('/models')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ models: [] }));
    } else {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: `no such endpoint: ${req.url}` } }));
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});

const commands = readline.createInterface({ input: process.stdin });
commands.on('line', (line) => {
  if (!line.trim()) return;
  let answer;
  try {
    const command = JSON.parse(line);
    if (command.enqueue) {
      queue.push(...command.enqueue);
      answer = { ok: true, pending: queue.length };
    } else if (command.requests) {
      answer = { requests: seen };
    } else if (command.pending) {
      answer = { pending: queue.length };
    } else if (command.drop) {
      answer = { dropped: queue.splice(0).length };
    } else if (command.release) {
      const finishing = [...held];
      held.clear();
      finishing.forEach((complete) => complete());
      answer = { ok: true, released: finishing.length };
    } else {
      answer = { error: 'unknown command' };
    }
  } catch (error) {
    answer = { error: String(error) };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
});
commands.on('close', () => process.exit(0));
