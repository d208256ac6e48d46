// What the integration tests share: build locations, the npm clients, timing helpers, the harness.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';

export const BUILD_DIR = process.env.TALVANIX_BUILD_DIR;
export const SOURCE_DIR = process.env.TALVANIX_SOURCE_DIR;
// npm packages live under web/, not beside the tests.
export const require = createRequire(path.join(SOURCE_DIR, 'web/package.json'));

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// The conformance harness on a free port, so that test files running in parallel never collide.
export function startConformanceServer() {
  const child = spawn(path.join(BUILD_DIR, 'sio_conformance_server'), ['--port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /listening on port (\d+)/.exec(out);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
}
