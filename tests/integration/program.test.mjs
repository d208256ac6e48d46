// The real program on its fixed port: start-up report and log, routes, connected pages, origin
// check, settings broadcast, signals and exit codes, recovery from a taken port.
// Every test here uses port 8876, so they run one after another and nowhere else.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { BUILD_DIR, require, sleep } from './support.mjs';
const { io } = require('socket.io-client');

const PORT = 8876;
const BASE = `http://127.0.0.1:${PORT}`;
const PROGRAM = path.join(BUILD_DIR, 'talvanix');
const RULE = '='.repeat(50);
const STOP_LINES = ['INFO - 正在停止应用程序...', 'INFO - 应用程序已停止'];

async function until(what, check, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// A display for the facility check: the caller's, or a private Xvfb.
let display = process.env.DISPLAY;
let xvfb;
before(async () => {
  if (display) return;
  for (let n = 140 + (process.pid % 50); ; n++) {
    if (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    display = `:${n}`;
    break;
  }
  xvfb = spawn('Xvfb', [display, '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  await until('Xvfb', () => fs.existsSync(`/tmp/.X11-unix/X${display.slice(1)}`));
});
after(() => xvfb?.kill());

const folders = [];
after(() => folders.forEach((d) => fs.rmSync(d, { recursive: true, force: true })));

function tempFolder() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'talvanix-program-'));
  folders.push(dir);
  return dir;
}

// Whatever a failed test leaves running is killed before the next one needs the port.
const running = new Set();
afterEach(async () => {
  for (const program of running) {
    program.child.kill('SIGKILL');
    await program.exited;
  }
  running.clear();
});

// Starts the program with a fresh profile (APPDATA) and working directory (the log lands there).
function startProgram(env = {}, prepare = () => {}) {
  assert.ok(!running.size, 'another program is still running');
  const dir = tempFolder();
  prepare(dir);
  const child = spawn(PROGRAM, [], {
    cwd: dir,
    env: { ...process.env, APPDATA: dir, DISPLAY: display, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const program = { child, dir, stdout: '' };
  child.stdout.on('data', (d) => (program.stdout += d));
  child.stderr.on('data', () => {});
  program.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  running.add(program);
  program.exited.then(() => running.delete(program));
  program.log = () => {
    const file = path.join(dir, 'talvanix.log');
    if (!fs.existsSync(file)) return [];
    return fs
      .readFileSync(file, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => {
        assert.match(l, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (INFO|WARNING|ERROR) - /);
        return l.slice(26);
      });
  };
  return program;
}

async function status() {
  try {
    const r = await fetch(`${BASE}/api/status`);
    return r.ok ? await r.json() : null;
  } catch {
    return null;
  }
}

async function stopProgram(program, signal = 'SIGTERM') {
  program.child.kill(signal);
  const result = await Promise.race([program.exited, sleep(10000).then(() => null)]);
  if (!result) program.child.kill('SIGKILL');
  return result;
}

async function portIsFree() {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(false));
    probe.listen(PORT, '0.0.0.0', () => probe.close(() => resolve(true)));
  });
}

function connect(opts = {}) {
  const socket = io(BASE, { reconnection: false, forceNew: true, ...opts });
  const events = [];
  socket.onAny((event, ...args) => events.push([event, ...args]));
  return { socket, events };
}

function waitFor(client, event, ms = 5000) {
  return until(`${event}`, () => client.events.find((e) => e[0] === event), ms);
}

const index = (lines, text, from = 0) => lines.findIndex((l, i) => i >= from && l === text);

test('without a usable display the facility report is printed and the exit code is 1', async () => {
  assert.ok(await portIsFree(), 'port 8876 is taken before the test');
  const program = startProgram({ DISPLAY: ':1999' });
  const { code } = await program.exited;
  assert.equal(code, 1);
  const out = program.stdout.split('\n');
  assert.equal(out[0], '缺少以下必需依赖模块:');
  assert.ok(out.some((l) => l.startsWith('  - ') && l.includes('XTest')), program.stdout);
  const hint = out.indexOf('请运行以下命令安装依赖:');
  assert.ok(hint > 1 && out[hint - 1] === '' && out[hint + 1].length > 0, program.stdout);
});

test('serves the page, status and files, counts pages, refuses other origins, stops on SIGTERM', async () => {
  assert.ok(await portIsFree());
  const program = startProgram();
  const first = await until('the status route', status);
  assert.deepEqual(Object.keys(first), ['status', 'connected_clients', 'server_ip']);
  assert.equal(first.status, 'running');
  assert.equal(first.connected_clients, 0);
  assert.match(first.server_ip, /^\d+\.\d+\.\d+\.\d+$/);

  const page = await fetch(`${BASE}/`);
  assert.equal(page.status, 200);
  assert.match(page.headers.get('content-type'), /^text\/html/);
  const html = await page.text();
  assert.ok(html.includes('v1.1.0'));
  for (const [file, type] of [
    ['js/app.js', /^text\/javascript/],
    ['js/socket.io.min.js', /^text\/javascript/],
    ['css/style.css', /^text\/css/],
  ]) {
    const r = await fetch(`${BASE}/static/${file}`);
    assert.equal(r.status, 200, file);
    assert.match(r.headers.get('content-type'), type, file);
    assert.equal(r.headers.get('cache-control'), 'no-cache', file);
    const again = await fetch(`${BASE}/static/${file}`, { headers: { 'If-None-Match': r.headers.get('etag') } });
    assert.equal(again.status, 304, file);
  }
  assert.equal((await fetch(`${BASE}/static/%2e%2e/templates/index.html`)).status, 404);

  // One page over WebSocket, one over long-polling only.
  const a = connect({ transports: ['websocket'] });
  const hello = await waitFor(a, 'connection_status');
  assert.deepEqual(hello[1], { status: 'connected', client_id: a.socket.id });
  const settings = await waitFor(a, 'settings');
  assert.deepEqual(settings[1], {
    theme_mode: 'auto', custom_cursor_mode: 'auto', custom_cursor_size: 22, version: '1.1.0',
  });
  assert.deepEqual(a.events.map((e) => e[0]).slice(0, 2), ['connection_status', 'settings']);
  assert.equal((await status()).connected_clients, 1);
  const b = connect({ transports: ['polling'] });
  await waitFor(b, 'connection_status');
  assert.equal((await status()).connected_clients, 2);
  assert.equal(a.events.filter((e) => e[0] === 'connection_status').length, 1, 'the first page heard the second');

  // A change from one page reaches every page.
  a.socket.emit('set_settings', { theme_mode: 'dark' });
  for (const client of [a, b]) {
    const changed = await waitFor(client, 'settings_changed');
    assert.equal(changed[1].theme_mode, 'dark');
  }

  // Pages served from elsewhere are refused on both transports; the own origin is accepted.
  for (const transports of [['polling'], ['websocket']]) {
    const foreign = connect({ transports, extraHeaders: { Origin: 'http://evil.example' } });
    await until('refusal', () => new Promise((resolve) => {
      if (foreign.socket.connected) resolve('connected');
      foreign.socket.once('connect_error', () => resolve('refused'));
      foreign.socket.once('connect', () => resolve('connected'));
    }).then((r) => (assert.equal(r, 'refused', transports[0]), true)));
    foreign.socket.close();
  }
  const own = connect({ transports: ['polling'], extraHeaders: { Origin: BASE } });
  await waitFor(own, 'connection_status');
  own.socket.close();
  await until('the own-origin page to leave', async () => (await status()).connected_clients === 2);

  const leaving = b.socket.id;
  b.socket.close();
  await until('the disconnect', async () => (await status()).connected_clients === 1);

  const result = await stopProgram(program);
  a.socket.close();
  assert.deepEqual(result, { code: 0, signal: null });
  assert.ok(program.stdout.startsWith('警告: 此程序主要为Windows系统设计\n'), program.stdout.slice(0, 80));

  const log = program.log();
  const banner = index(log, `INFO - ${RULE}`);
  assert.ok(banner >= 0, log.join('\n'));
  assert.deepEqual(log.slice(banner, banner + 7), [
    `INFO - ${RULE}`, 'INFO - Talvanix v1.1.0', `INFO - ${RULE}`,
    'INFO - 服务器线程启动成功', 'INFO - Web服务器启动成功!',
    `INFO - 本地访问: http://localhost:${PORT}`, `INFO - 局域网访问: http://${first.server_ip}:${PORT}`,
  ]);
  assert.ok(log.includes(`INFO - 客户端连接: ${hello[1].client_id}`));
  assert.ok(log.includes(`INFO - 客户端断开: ${leaving}`));
  assert.ok(log.some((l) => l.startsWith('INFO - 更新配置: ') && l.includes('dark')));
  // Pages still open are disconnected by the stop; their lines may fall anywhere in the tail.
  const tail = log.slice(index(log, 'INFO - 接收到信号 15，正在退出...'));
  assert.deepEqual(tail.filter((l) => !l.startsWith('INFO - 客户端断开: ')), [
    'INFO - 接收到信号 15，正在退出...', ...STOP_LINES, ...STOP_LINES,
  ]);
  assert.ok(await portIsFree(), 'the port is still held after exit');
});

test('a damaged settings file still starts; SIGINT in the start-up pause ends it with code 0', async () => {
  assert.ok(await portIsFree());
  const program = startProgram({}, (appdata) => {
    fs.mkdirSync(path.join(appdata, 'H5Talvanix'));
    fs.writeFileSync(path.join(appdata, 'H5Talvanix', 'settings.json'), '{"theme_mode": ');
  });
  await until('the server', () => program.log().some((l) => l.startsWith('INFO - 局域网访问')));
  await until('the status route', status);
  const result = await stopProgram(program, 'SIGINT');
  assert.deepEqual(result, { code: 0, signal: null });
  const log = program.log();
  assert.deepEqual(log.slice(index(log, 'INFO - 接收到信号 2，正在退出...')), [
    'INFO - 接收到信号 2，正在退出...', ...STOP_LINES, ...STOP_LINES,
  ]);
  assert.ok(await portIsFree());
});

test('a taken port is retried once a second and served as soon as it is free', async () => {
  assert.ok(await portIsFree());
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(PORT, '0.0.0.0', resolve));
  const program = startProgram();
  const failure = (l) => l.startsWith('ERROR - Web服务器启动失败: ');
  await until('three failed starts', () => program.log().filter(failure).length >= 3, 15000);
  const log = program.log();
  assert.equal(program.child.exitCode, null, 'the program keeps running');

  // Each attempt: the start lines, then the two ERROR entries; the watchdog starts the next.
  const first = index(log, 'INFO - Web服务器启动成功!');
  assert.deepEqual(log.slice(first + 1, first + 3), [
    `INFO - 本地访问: http://localhost:${PORT}`,
    log[first + 2].startsWith('INFO - 局域网访问: http://') ? log[first + 2] : 'the address line',
  ]);
  assert.ok(failure(log[first + 3]) && log[first + 3].includes('in use'), log[first + 3]);
  assert.ok(log[first + 4].startsWith('ERROR - ') && !failure(log[first + 4]), log[first + 4]);
  const retry = log.indexOf('WARNING - 服务器线程意外停止，尝试重启...', first);
  assert.deepEqual(log.slice(retry, retry + 3), [
    'WARNING - 服务器线程意外停止，尝试重启...', 'INFO - 服务器线程启动成功', 'INFO - Web服务器启动成功!',
  ]);

  await new Promise((resolve) => holder.close(resolve));
  const up = await until('the server after the port came free', status, 5000);
  assert.equal(up.status, 'running');
  const result = await stopProgram(program);
  assert.equal(result.code, 0);
});
