// Load client for an Engine.IO echo endpoint: messages/s, round trips and server CPU per message.
// node bench/engine_echo_load.mjs --url http://127.0.0.1:3000 --pid PID --transport websocket
//   [--clients 4] [--window 32] [--duration 5] [--size 32]
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../web/package.json'));
const { Socket } = require('engine.io-client');

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, v, i, all) => (i % 2 ? pairs : [...pairs, [v.replace(/^--/, ''), all[i + 1]]]), []),
);
const url = args.url ?? 'http://127.0.0.1:3000';
const pid = args.pid ? Number(args.pid) : null;
const transport = args.transport ?? 'websocket';
const clients = Number(args.clients ?? 4);
const window = Number(args.window ?? 32);
const duration = Math.min(Number(args.duration ?? 5), 60) * 1000;
const payload = 'x'.repeat(Number(args.size ?? 32));

// utime + stime of the server in clock ticks (100 per second on Linux).
function cpuTicks() {
  if (!pid) return null;
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

function rssKb() {
  if (!pid) return null;
  const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : null;
}

const sockets = await Promise.all(
  Array.from({ length: clients }, () =>
    new Promise((resolve, reject) => {
      const s = new Socket(url, { path: '/engine.io/', transports: [transport], upgrade: false });
      s.once('open', () => resolve(s));
      s.once('error', reject);
    }),
  ),
);

const rtts = [];
let echoed = 0;
let running = true;
const idleRss = rssKb();
const cpuStart = cpuTicks();
const start = performance.now();

setTimeout(() => (running = false), duration);
await Promise.all(
  sockets.map(
    (s) =>
      new Promise((resolve) => {
        const sentAt = [];
        let inFlight = 0;
        const pump = () => {
          while (running && inFlight < window) {
            sentAt.push(performance.now());
            s.send(payload);
            inFlight++;
          }
          if (!running && inFlight === 0) resolve();
        };
        s.on('message', () => {
          rtts.push(performance.now() - sentAt.shift());
          echoed++;
          inFlight--;
          pump();
        });
        s.on('close', resolve);
        pump();
      }),
  ),
);
const seconds = (performance.now() - start) / 1000;
const cpuEnd = cpuTicks();
const peakRss = rssKb();
for (const s of sockets) s.close();

rtts.sort((a, b) => a - b);
const pct = (p) => (rtts.length ? rtts[Math.min(rtts.length - 1, Math.floor(p * rtts.length))] : null);
const result = {
  transport,
  clients,
  window,
  messages: echoed,
  per_second: Math.round(echoed / seconds),
  rtt_p50_ms: pct(0.5),
  rtt_p99_ms: pct(0.99),
  server_cpu_us_per_message: pid && echoed ? ((cpuEnd - cpuStart) * 10000) / echoed : null,
  server_rss_kb_idle: idleRss,
  server_rss_kb_end: peakRss,
};
console.log(JSON.stringify(result));
process.exit(0);
