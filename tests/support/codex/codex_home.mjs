// A Codex home for tests: its own folder (outside the system temporary folder,
// where the tool warns on every start), a config.toml that sends every model
// request to the mock model on 127.0.0.1, and the features that would reach
// out to the network turned off.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const supportDir = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
export const sourceRoot = path.resolve(supportDir, '..', '..');
export const codexCli = path.join(supportDir, 'node_modules', '.bin', 'codex');

// A model name the tool knows, so that it offers its full set of tools
// (apply_patch included) instead of a fallback set.
export const mockModelName = 'gpt-5.5';

// With `realtimePort`, Codex's own realtime voice reaches the fake realtime
// service there (fake_realtime_service.mjs); the voice client runs with
// model_provider="openai", so that built-in provider's base URL is the mock
// model too.
export function configToml(port, { approvalPolicy = 'never', sandbox = 'danger-full-access', realtimePort } = {}) {
  const realtime =
    realtimePort === undefined
      ? ''
      : `openai_base_url = "http://127.0.0.1:${port}/v1"
experimental_realtime_webrtc_call_base_url = "http://127.0.0.1:${realtimePort}"
experimental_realtime_ws_base_url = "ws://127.0.0.1:${realtimePort}"
`;
  return `model = "${mockModelName}"
model_provider = "halvix_mock"
approval_policy = "${approvalPolicy}"
sandbox_mode = "${sandbox}"
${realtime}
[model_providers.halvix_mock]
name = "Halvix mock model"
base_url = "http://127.0.0.1:${port}/v1"
wire_api = "responses"
request_max_retries = 0
stream_max_retries = 0

[features]
plugins = false
remote_plugin = false
apps = false
shell_snapshot = false
`;
}

// A new folder under root (default: <source>/build/codex-homes) holding a home
// and a workspace beside it. The workspace is a git repository of its own, so
// that the tool's git look-ups stop there and never reach an enclosing checkout.
export function makeCodexHome(port, options = {}) {
  const root = options.root ?? process.env.HX_CODEX_HOME_ROOT ?? path.join(sourceRoot, 'build', 'codex-homes');
  fs.mkdirSync(root, { recursive: true });
  const base = fs.mkdtempSync(path.join(root, 'home-'));
  const home = path.join(base, 'codex');
  const workspace = path.join(base, 'workspace');
  fs.mkdirSync(home, { mode: 0o700 });
  fs.mkdirSync(workspace);
  execFileSync('git', ['init', '-q', '-b', 'main', workspace]);
  fs.writeFileSync(path.join(home, 'config.toml'), configToml(port, options));
  // The openai provider and its realtime calls want an API key; any will do
  // for the fakes.
  if (options.realtimePort !== undefined) {
    fs.writeFileSync(path.join(home, 'auth.json'), JSON.stringify({ OPENAI_API_KEY: 'sk-halvix-test-not-a-key' }), {
      mode: 0o600,
    });
  }
  return { base, home, workspace };
}

// Anything the tool would still try to reach outside 127.0.0.1 goes to a
// closed loopback port instead.
export function offlineEnvironment(home) {
  const nowhere = 'http://127.0.0.1:9';
  return {
    CODEX_HOME: home,
    HTTPS_PROXY: nowhere,
    HTTP_PROXY: nowhere,
    ALL_PROXY: nowhere,
    https_proxy: nowhere,
    http_proxy: nowhere,
    all_proxy: nowhere,
    NO_PROXY: '127.0.0.1,localhost',
    no_proxy: '127.0.0.1,localhost',
  };
}

// Run as a program: makes one home and prints {"base", "home", "workspace",
// "environment"} as one JSON line, for tests written in other languages.
//   node codex_home.mjs --port N [--root DIR] [--approval POLICY] [--sandbox MODE]
//                       [--realtime-port N]
if (process.argv[1] && fs.realpathSync(process.argv[1]) === fs.realpathSync(fileURLToPath(import.meta.url))) {
  const args = process.argv.slice(2);
  const option = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const options = {};
  if (option('--root')) options.root = option('--root');
  if (option('--approval')) options.approvalPolicy = option('--approval');
  if (option('--sandbox')) options.sandbox = option('--sandbox');
  if (option('--realtime-port')) options.realtimePort = Number(option('--realtime-port'));
  const paths = makeCodexHome(Number(option('--port')), options);
  process.stdout.write(JSON.stringify({ ...paths, environment: offlineEnvironment(paths.home) }) + '\n');
}
