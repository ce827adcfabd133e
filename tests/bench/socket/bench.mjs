// Socket benchmark: the translation socket module against the stand-in service on loopback, both
// channels at once at the real audio rate. Prints the time from sendAudio to the stand-in receiving the
// chunk and the page side's CPU time per second of audio.
import { fork } from 'node:child_process';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { quantile } from '../quantile.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const frontend = join(here, '../../../frontend');
const seconds = Number(process.argv[2] ?? 30);
if (!(seconds > 0)) throw new Error('usage: bench.mjs [seconds of audio]');

// The page side is TypeScript with Vue and Pinia: bundle it with the front end's own build tool, into
// the front end's cache folder so that its packages resolve from there.
const require = createRequire(join(frontend, 'package.json'));
const { build } = await import(pathToFileURL(require.resolve('vite')).href);
const outDir = join(frontend, 'node_modules/.cache/bench-socket');
await build({
  configFile: false,
  root: frontend,
  logLevel: 'warn',
  // The fingerprint library reads the browser at load; the benchmark signs in without it.
  plugins: [{
    name: 'no-fingerprint',
    enforce: 'pre',
    resolveId: (id) => (id === 'clientjs' ? '\0clientjs' : null),
    load: (id) => (id === '\0clientjs' ? 'export class ClientJS { getFingerprint() { return 0 } }' : null),
  }],
  build: { ssr: join(frontend, 'tests/socketBenchPage.ts'), outDir, emptyOutDir: true, rollupOptions: {
    output: {
      entryFileNames: 'page.mjs',
      // The stores keep their state in the web view's storage; an in-memory one stands in.
      banner: 'globalThis.localStorage ??= (() => { const m = new Map(); return { getItem: (k) => m.get(k) ?? null, ' +
        'setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k), clear: () => m.clear() } })();',
    },
  } },
});

const message = (child) => new Promise((resolve, reject) => {
  child.once('message', resolve);
  child.once('exit', (code) => reject(new Error(`child exited with ${code}`)));
});

const standin = fork(join(here, 'standin.mjs'), [], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
const { socketUrl, token } = await message(standin);
const page = fork(join(outDir, 'page.mjs'), [socketUrl, token, String(seconds)], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
const result = await message(page);
standin.send('report');
const { received } = await message(standin);
standin.send('stop');

const all = [];
for (const channel of ['mic', 'system']) {
  const latencies = received[channel].map(([seq, at]) => at - result.sent[channel][seq]).sort((a, b) => a - b);
  all.push(...latencies);
  console.log(`${channel.padEnd(6)} ${received[channel].length}/${result.sent[channel].length} chunks, ` +
    `sendAudio to stand-in: median ${quantile(latencies, 0.5).toFixed(2)} ms, p99 ${quantile(latencies, 0.99).toFixed(2)} ms, ` +
    `max ${latencies.at(-1).toFixed(2)} ms`);
}
all.sort((a, b) => a - b);
console.log(`both   sendAudio to stand-in: median ${quantile(all, 0.5).toFixed(2)} ms, p99 ${quantile(all, 0.99).toFixed(2)} ms`);
console.log(`page-side CPU: ${(result.cpuMicros / 1000 / result.audioSeconds).toFixed(2)} ms per second of audio ` +
  `(both channels, ${result.audioSeconds} s of audio, 30 ms chunks, ${(result.cpuMicros / 10 / result.wallMs).toFixed(2)} % of one core)`);
