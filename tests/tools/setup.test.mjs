// The set-up scripts on machines whose Node is too old or whose npm registry is out of reach.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const TOOLS = fileURLToPath(new URL('../../tools/', import.meta.url));
const NEEDED = '^20.19.0 || >=22.12.0';

let scratch;
before(() => { scratch = mkdtempSync(join(tmpdir(), 'quorix-setup-')); });
after(() => { rmSync(scratch, { recursive: true, force: true }); });

// A project of its own with only the set-up scripts, so nothing lands in this tree's build/.
function project(name) {
  const root = join(scratch, name);
  mkdirSync(join(root, 'tools'), { recursive: true });
  for (const f of ['install-node', 'npm-env', 'npm-packages']) cpSync(join(TOOLS, f), join(root, 'tools', f));
  return root;
}

function script(path, body) {
  writeFileSync(path, `#!/bin/sh\n${body}\n`);
  chmodSync(path, 0o755);
}

// A bin folder whose node reports the given version and otherwise runs the real one, so the real
// npm still works through it.
function fakeNode(dir, version) {
  mkdirSync(dir, { recursive: true });
  script(join(dir, 'node'), `case "$1" in --version|-v) echo ${version}; exit 0;; esac\nexec "${process.execPath}" "$@"`);
  return dir;
}

// npm settings that reach no registry, fail at once and find nothing in a cache.
function unreachableNpm(root) {
  return {
    npm_config_registry: 'http://127.0.0.1:9/',
    npm_config_fetch_retries: '0',
    npm_config_fetch_timeout: '20000',
    npm_config_cache: join(root, 'npm-cache'),
    npm_config_update_notifier: 'false',
  };
}

function run(cmd, args, { cwd, path, env = {} }) {
  const r = spawnSync(cmd, args, {
    cwd,
    env: { ...process.env, PATH: `${path}:${process.env.PATH}`, QUORIX_RERUN: './test', ...env },
    encoding: 'utf8',
    timeout: 180_000,
  });
  const lines = r.stderr.trimEnd().split('\n');
  return { status: r.status, stdout: r.stdout, stderr: r.stderr, last: lines[lines.length - 1] };
}

describe('install-node', () => {
  test('accepts the versions the front end tools accept and brings nothing', () => {
    for (const version of ['v20.19.0', 'v20.20.2', 'v22.12.0', 'v24.1.0']) {
      const root = project(`accept-${version}`);
      const bin = fakeNode(join(root, 'fake'), version);
      const called = join(root, 'npm-called');
      script(join(bin, 'npm'), `touch "${called}"; exit 1`);
      const r = run(join(root, 'tools/install-node'), [], { cwd: root, path: bin });
      assert.equal(r.status, 0, `${version}: ${r.stderr}`);
      assert.equal(existsSync(called), false, `${version} is accepted, yet npm was asked for a Node`);
    }
  });

  test('an older Node and an unreachable registry end with one line naming the version needed and the cause', () => {
    for (const version of ['v18.20.4', 'v20.18.3', 'v21.7.3', 'v22.11.0']) {
      const root = project(`refuse-${version}`);
      const bin = fakeNode(join(root, 'fake'), version);
      const r = run(join(root, 'tools/install-node'), [], { cwd: root, path: bin, env: unreachableNpm(root) });
      assert.notEqual(r.status, 0, `${version} must not pass`);
      assert.match(r.last, /^install-node: /, r.stderr);
      assert.ok(r.last.includes(NEEDED), r.last);
      assert.ok(r.last.includes(version), r.last);
      assert.match(r.last, /could not reach the npm registry: ECONNREFUSED/);
      assert.match(r.last, /run \.\/test again/);
      assert.equal(existsSync(join(root, 'build/node')), false, 'a failed bring leaves nothing behind');
    }
  });

  test('with Node 18 first on the path, the Node it brings comes first for the later steps', () => {
    const root = project('bring');
    const bin = fakeNode(join(root, 'fake'), 'v18.20.4');
    // Lays out what a global install of node-linux-*@X into --prefix lays out: bin/node reporting vX.
    script(join(bin, 'npm'), `
prefix= version=
while [ $# -gt 0 ]; do
  case "$1" in --prefix) prefix=$2; shift;; node-linux-*@*) version=\${1#*@};; esac; shift
done
[ -n "$prefix" ] && [ -n "$version" ] || { echo "npm: unexpected call" >&2; exit 1; }
mkdir -p "$prefix/bin"
printf '#!/bin/sh\\necho v%s\\n' "$version" > "$prefix/bin/node"
printf '#!/bin/sh\\necho 10.0.0\\n' > "$prefix/bin/npm"
chmod +x "$prefix/bin/node" "$prefix/bin/npm"`);
    const r = run(join(root, 'tools/install-node'), [], { cwd: root, path: bin });
    assert.equal(r.status, 0, r.stderr);
    const later = run('bash', ['-c', 'source tools/npm-env && node --version && command -v npm'], { cwd: root, path: bin });
    const [version, npm] = later.stdout.trim().split('\n');
    assert.match(version, /^v(20\.(19|[2-9]\d)|22\.(1[2-9]|[2-9]\d)|2[3-9]|[3-9]\d)\./);
    assert.equal(npm, join(root, 'build/node/bin/npm'));
    // Once brought, the next run finds it and brings nothing again.
    rmSync(join(bin, 'npm'));
    script(join(bin, 'npm'), 'echo "npm: called again" >&2; exit 1');
    const again = run(join(root, 'tools/install-node'), [], { cwd: root, path: bin });
    assert.equal(again.status, 0, again.stderr);
  });
});

describe('npm-packages', () => {
  test('an npm ci that cannot reach the registry ends with one line naming the cause and the command to rerun', () => {
    const root = project('ci');
    const pkg = join(root, 'pkg');
    mkdirSync(pkg);
    writeFileSync(join(pkg, 'package.json'), JSON.stringify({ name: 'p', version: '1.0.0', dependencies: { ms: '2.1.3' } }));
    writeFileSync(join(pkg, 'package-lock.json'), JSON.stringify({
      name: 'p', version: '1.0.0', lockfileVersion: 3, requires: true,
      packages: {
        '': { name: 'p', version: '1.0.0', dependencies: { ms: '2.1.3' } },
        'node_modules/ms': {
          version: '2.1.3',
          resolved: 'https://registry.npmjs.org/ms/-/ms-2.1.3.tgz',
          integrity: 'sha512-6FlzubTLZG3J2a/NVCAleEhjzq5oxgHyaCU9yYXvcLsvoVaHJq/s5xXI6/XXP6tz7R9xAOtHnSO/tXtF3WRTlA==',
        },
      },
    }));
    const r = run(join(root, 'tools/npm-packages'), ['pkg'], { cwd: root, path: '', env: unreachableNpm(root) });
    assert.notEqual(r.status, 0);
    assert.equal(r.last,
      'npm-packages: npm ci in pkg could not reach the npm registry (ECONNREFUSED); once it is reachable, run ./test again');
    assert.equal(existsSync(join(pkg, 'node_modules/.quorix-lock')), false, 'a failed install is not stamped as done');
  });
});
