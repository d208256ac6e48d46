// The conformance server's /engine.io/ echo endpoint, driven by the npm engine.io-client and raw HTTP.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { require, sleep, startConformanceServer, withTimeout } from './support.mjs';
const { Socket } = require('engine.io-client');
const WebSocket = require('ws');

const PING_INTERVAL = 300;
const PING_TIMEOUT = 200;
const RS = '\x1e';

let server;
let base;
let wsBase;

before(async () => {
  let port;
  ({ child: server, port } = await startConformanceServer());
  base = `http://127.0.0.1:${port}/engine.io/`;
  wsBase = `ws://127.0.0.1:${port}/engine.io/`;
});

after(() => server.kill());

function openClient(opts) {
  const socket = new Socket(`http://127.0.0.1:${new URL(base).port}`, { path: '/engine.io/', ...opts });
  const received = [];
  socket.on('message', (m) => received.push(m));
  const opened = new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  return { socket, received, opened };
}

async function until(predicate, ms, what) {
  const start = Date.now();
  while (!predicate()) {
    if (Date.now() - start > ms) throw new Error(`timed out: ${what}`);
    await sleep(5);
  }
}

// The client hands an empty message over as undefined.
const asBytes = (m) =>
  m === undefined ? '' : typeof m === 'string' ? m : Buffer.from(m).toString('hex');

describe('engine.io-client against the echo endpoint', () => {
  for (const transports of [['polling'], ['websocket']]) {
    test(`${transports[0]} only: text and binary come back unchanged and in order`, async () => {
      const { socket, received, opened } = openClient({ transports, upgrade: false });
      await withTimeout(opened, 3000, 'open');
      assert.equal(socket.transport.name, transports[0]);
      const big = Buffer.alloc(200_000, 7);
      const sent = ['héllo ✓', Uint8Array.from([1, 2, 3, 4]), '', big];
      // A burst that the polling client packs into one POST.
      for (let i = 0; i < 50; i++) sent.push(`move ${i}`);
      for (const m of sent) socket.send(m);
      await until(() => received.length >= sent.length, 5000, 'echoes');
      assert.deepEqual(received.map(asBytes), sent.map(asBytes));
      assert.equal(typeof received[0], 'string');
      assert.notEqual(typeof received[1], 'string');
      socket.close();
    });
  }

  test('polling upgrades to websocket without losing or reordering messages', async () => {
    const { socket, received, opened } = openClient({});
    await withTimeout(opened, 3000, 'open');
    assert.equal(socket.transport.name, 'polling');
    const sent = [];
    const upgraded = new Promise((resolve) => socket.once('upgrade', resolve));
    for (let i = 0; i < 20; i++) {
      sent.push(`before ${i}`);
      socket.send(sent.at(-1));
    }
    await withTimeout(upgraded, 3000, 'upgrade');
    assert.equal(socket.transport.name, 'websocket');
    for (let i = 0; i < 20; i++) {
      sent.push(`after ${i}`);
      socket.send(sent.at(-1));
    }
    await until(() => received.length >= sent.length, 3000, 'echoes');
    assert.deepEqual(received, sent);
    socket.close();
  });

  test('heartbeat keeps an idle session open well past ping interval + timeout', async () => {
    const { socket, received, opened } = openClient({ transports: ['websocket'] });
    await withTimeout(opened, 3000, 'open');
    let closed = false;
    socket.on('close', () => (closed = true));
    await sleep(3 * (PING_INTERVAL + PING_TIMEOUT));
    assert.equal(closed, false);
    socket.send('still here');
    await until(() => received.length === 1, 2000, 'echo');
    socket.close();
  });

  test('a websocket message bigger than maxPayload closes the connection', async () => {
    const { socket, opened } = openClient({ transports: ['websocket'] });
    await withTimeout(opened, 3000, 'open');
    const closed = new Promise((resolve) => socket.once('close', (reason) => resolve(reason)));
    socket.send('x'.repeat(1_000_001));
    assert.equal(await withTimeout(closed, 3000, 'close'), 'transport close');
  });
});

async function handshake() {
  const res = await fetch(`${base}?EIO=4&transport=polling`);
  assert.equal(res.status, 200);
  const body = await res.text();
  return JSON.parse(body.slice(1)).sid;
}

const poll = (sid, extra = '') => fetch(`${base}?EIO=4&transport=polling&sid=${sid}${extra}`);
// Packets of one poll without the heartbeat pings a slow run may mix in.
const pollData = async (sid) =>
  (await (await poll(sid)).text()).split(RS).filter((p) => p !== '2');
const push = (sid, body) =>
  fetch(`${base}?EIO=4&transport=polling&sid=${sid}`, { method: 'POST', body });

function rawSocket(query) {
  const ws = new WebSocket(`${wsBase}?${query}`);
  const queue = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    const m = isBinary ? data : data.toString();
    const w = waiters.shift();
    if (w) w(m);
    else queue.push(m);
  });
  ws.next = () =>
    withTimeout(
      new Promise((resolve) => (queue.length ? resolve(queue.shift()) : waiters.push(resolve))),
      3000,
      'websocket message',
    );
  // The next packet that is not a heartbeat ping (answered on the way, as a client would).
  ws.nextData = async () => {
    for (;;) {
      const m = await ws.next();
      if (m !== '2') return m;
      ws.send('3');
    }
  };
  ws.closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
  ws.on('error', () => {});
  return ws;
}

describe('raw HTTP and WebSocket exchanges', () => {
  test('handshake errors answer 400 with the error code and message', async () => {
    const cases = [
      ['GET', '?EIO=4&transport=carrier-pigeon', 0, 'Transport unknown'],
      ['GET', '?EIO=4', 0, 'Transport unknown'],
      ['GET', '?EIO=4&transport=polling&sid=nope', 1, 'Session ID unknown'],
      ['POST', '?EIO=4&transport=polling', 2, 'Bad handshake method'],
      ['PUT', '?EIO=4&transport=polling', 2, 'Bad handshake method'],
      ['GET', '?EIO=4&transport=websocket', 3, 'Bad request'],
      ['GET', '?transport=polling', 5, 'Unsupported protocol version'],
      ['GET', '?EIO=3&transport=polling', 5, 'Unsupported protocol version'],
      ['GET', '?EIO=abc&transport=polling', 5, 'Unsupported protocol version'],
    ];
    for (const [method, query, code, message] of cases) {
      const res = await fetch(`${base}${query}`, { method });
      assert.equal(res.status, 400, `${method} ${query}`);
      assert.deepEqual(await res.json(), { code, message }, `${method} ${query}`);
    }
  });

  test('a websocket handshake with a bad version or transport is refused', async () => {
    for (const query of ['EIO=3&transport=websocket', 'transport=websocket', 'EIO=4&transport=abc']) {
      const ws = rawSocket(query);
      const status = await withTimeout(
        new Promise((resolve) => ws.on('unexpected-response', (_, res) => resolve(res.statusCode))),
        3000,
        query,
      );
      assert.equal(status, 400, query);
      ws.terminate();
    }
  });

  test('a polling body bigger than maxPayload gets 413', async () => {
    const sid = await handshake();
    const res = await push(sid, '4' + 'x'.repeat(1_000_000));
    assert.equal(res.status, 413);
  });

  test('a 50-packet POST is delivered whole, whatever the packet count', async () => {
    const sid = await handshake();
    const packets = Array.from({ length: 50 }, (_, i) => `4m${i}`);
    assert.equal(await (await push(sid, packets.join(RS))).text(), 'ok');
    assert.deepEqual(await pollData(sid), packets);
  });

  test('text and base64 binary packets round-trip through a polling payload', async () => {
    const sid = await handshake();
    assert.equal(await (await push(sid, `4hello${RS}bAQIDBA==${RS}4world`)).text(), 'ok');
    assert.deepEqual(await pollData(sid), ['4hello', 'bAQIDBA==', '4world']);
  });

  test('an invalid payload answers 400 and ends the session', async () => {
    const sid = await handshake();
    assert.equal((await push(sid, 'abc')).status, 400);
    assert.equal((await poll(sid)).status, 400);
  });

  test('two concurrent polls end the session: the first gets close, the second 400', async () => {
    const sid = await handshake();
    const first = poll(sid);
    await sleep(20);
    const second = await poll(sid, '&t=burst');
    assert.equal(second.status, 400);
    assert.equal(await (await first).text(), '1');
    assert.equal((await poll(sid)).status, 400);
  });

  test('a close packet from the client answers the waiting poll with noop', async () => {
    const sid = await handshake();
    const pending = poll(sid);
    await sleep(20);
    assert.equal(await (await push(sid, '1')).text(), 'ok');
    assert.equal(await (await pending).text(), '6');
    assert.equal((await poll(sid)).status, 400);
  });

  test('polling heartbeat: ping after the interval, pong keeps the session, silence ends it', async () => {
    const sid = await handshake();
    for (let i = 0; i < 3; i++) {
      assert.equal(await (await poll(sid)).text(), '2');
      assert.equal(await (await push(sid, '3')).text(), 'ok');
    }
    await sleep(PING_INTERVAL + PING_TIMEOUT + 100);
    assert.equal((await push(sid, '3')).status, 400);
  });

  test('websocket session without pongs is closed after ping interval + timeout', async () => {
    const ws = rawSocket('EIO=4&transport=websocket');
    const open = await ws.next();
    assert.match(open, /^0\{"sid":"[\w-]+","upgrades":\[\],"pingInterval":300,"pingTimeout":200,"maxPayload":1000000\}$/);
    const started = Date.now();
    assert.equal(await ws.next(), '2');
    await withTimeout(ws.closed, 2000, 'close');
    const elapsed = Date.now() - started;
    assert.ok(elapsed >= PING_INTERVAL + PING_TIMEOUT - 50, `closed after ${elapsed} ms`);
  });

  test('upgrade: probe, pending poll ends with noop, then the websocket carries the session', async () => {
    const sid = await handshake();
    const pending = poll(sid);
    await sleep(20);
    const ws = rawSocket(`EIO=4&transport=websocket&sid=${sid}`);
    await new Promise((resolve) => ws.once('open', resolve));
    ws.send('2probe');
    assert.equal(await ws.next(), '3probe');
    // On a slow machine a heartbeat ping may end the pending poll first; the noop then ends the next.
    let packets = (await (await pending).text()).split(RS);
    if (!packets.includes('6')) {
      await push(sid, '3');
      packets = (await (await poll(sid)).text()).split(RS);
    }
    assert.ok(packets.includes('6') && packets.every((p) => p === '6' || p === '2'), packets.join());
    ws.send('5');
    ws.send('4hello');
    ws.send(Uint8Array.from([9, 8, 7]));
    assert.equal(await ws.nextData(), '4hello');
    assert.deepEqual([...(await ws.nextData())], [9, 8, 7]);
    assert.equal((await poll(sid)).status, 400);
    const second = rawSocket(`EIO=4&transport=websocket&sid=${sid}`);
    await withTimeout(second.closed, 3000, 'second websocket refused');
    ws.send('4still');
    assert.equal(await ws.nextData(), '4still');
    ws.close();
  });

  test('upgrade without a waiting poll: the next poll gets noop, none leaks onto the websocket', async () => {
    const sid = await handshake();
    const ws = rawSocket(`EIO=4&transport=websocket&sid=${sid}`);
    await new Promise((resolve) => ws.once('open', resolve));
    ws.send('2probe');
    assert.equal(await ws.next(), '3probe');
    assert.deepEqual(await pollData(sid), ['6']);
    ws.send('5');
    ws.send('4hello');
    assert.equal(await ws.nextData(), '4hello');

    const quick = await handshake();
    const ws2 = rawSocket(`EIO=4&transport=websocket&sid=${quick}`);
    await new Promise((resolve) => ws2.once('open', resolve));
    ws2.send('2probe');
    ws2.send('5');
    ws2.send('4hi');
    assert.equal(await ws2.next(), '3probe');
    assert.equal(await ws2.nextData(), '4hi');
    assert.equal((await poll(quick)).status, 400);
    ws.close();
    ws2.close();
  });

  test('a websocket sending an unknown packet type is closed', async () => {
    const ws = rawSocket('EIO=4&transport=websocket');
    await ws.next();
    ws.send('abc');
    await withTimeout(ws.closed, 3000, 'close');
  });
});
