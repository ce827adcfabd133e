import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import http from 'node:http'
import { startApp } from './harness.mjs'
import { startSessionBus } from './session-bus.mjs'

// A loopback server that records every request and answers by path.
function startServer() {
  const seen = []
  const server = http.createServer((req, res) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8')
      seen.push({ method: req.method, url: req.url, headers: req.headers, body })
      const path = req.url.split('?')[0]
      if (path === '/echo') {
        res.writeHead(201, { 'content-type': 'application/json; charset=utf-8', 'x-served-by': 'e2e' })
        res.end(JSON.stringify({ z: 'last', method: req.method, received: body ? JSON.parse(body) : null }))
      } else if (path === '/text') {
        res.writeHead(200, { 'content-type': 'text/plain; charset=utf-8' })
        res.end('plain words, ünïcode')
      } else if (path === '/broken-json') {
        res.writeHead(200, { 'content-type': 'application/json' })
        res.end('{"not json')
      } else {
        res.writeHead(404, { 'content-type': 'application/json' })
        res.end('{"error":"missing"}')
      }
    })
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, seen, base: `http://127.0.0.1:${server.address().port}` }))
  })
}

describe('proxy_request', () => {
  let app, srv, bus
  before(async () => {
    srv = await startServer()
    bus = await startSessionBus()
    // Loopback requests never go through a proxy that the environment may name.
    app = await startApp(undefined,
      { DBUS_SESSION_BUS_ADDRESS: bus.address, no_proxy: '127.0.0.1', NO_PROXY: '127.0.0.1' })
  })
  after(async () => {
    await app?.stop()
    await bus?.stop()
    srv?.server.close()
  })

  test('a page in each window gets the ProxyResponse of a loopback server', async () => {
    for (const label of ['main', 'subtitle']) {
      const before = srv.seen.length
      const r = await app.call(label, 'proxy_request', {
        request: {
          url: `${srv.base}/echo?from=page`,
          method: 'post',
          headers: { 'X-Window': label },
          body: { b: 1, a: [label, 2.5] },
          query_params: { window: `${label} x` },
        },
      })
      assert.equal(r.ok, true, JSON.stringify(r.value))
      const { status, headers, body, text, error } = r.value
      assert.equal(status, 201)
      assert.equal(headers['x-served-by'], 'e2e')
      assert.equal(headers['content-type'], 'application/json; charset=utf-8')
      assert.deepEqual(body, { method: 'POST', received: { a: [label, 2.5], b: 1 }, z: 'last' })
      assert.equal(text, null)
      assert.equal(error, null)
      assert.deepEqual(Object.keys(body), ['method', 'received', 'z'], 'members in ascending order')

      assert.equal(srv.seen.length, before + 1)
      const sent = srv.seen.at(-1)
      assert.equal(sent.method, 'POST')
      assert.equal(sent.url, `/echo?from=page&window=${label}+x`)
      assert.equal(sent.body, `{"a":["${label}",2.5],"b":1}`)
      assert.equal(sent.headers['content-type'], 'application/json')
      assert.equal(sent.headers['x-window'], label)
      assert.equal(sent.headers.accept, '*/*')
    }
  })

  test('text bodies, error statuses and JSON that does not parse', async () => {
    const cases = [
      { path: '/text', method: 'get', want: { status: 200, body: null, text: 'plain words, ünïcode' } },
      { path: '/missing', method: 'DELETE', want: { status: 404, body: { error: 'missing' }, text: null } },
      { path: '/broken-json', method: 'Get', want: { status: 200, body: null, text: '{"not json' } },
    ]
    for (const { path, method, want } of cases) {
      const r = await app.call('subtitle', 'proxy_request', { request: { url: srv.base + path, method, body: null } })
      assert.equal(r.ok, true, `${path}: ${JSON.stringify(r.value)}`)
      assert.deepEqual({ status: r.value.status, body: r.value.body, text: r.value.text }, want, path)
      const sent = srv.seen.at(-1)
      assert.equal(sent.method, method.toUpperCase(), path)
      assert.equal(sent.body, '', `${path}: no body for a null body`)
      assert.equal(sent.headers['content-type'], undefined, `${path}: no content type for a null body`)
    }
  })

  test('bad arguments and methods are refused and send nothing', async () => {
    const prefix = 'invalid args `request` for command `proxy_request`: '
    const cases = [
      { args: {}, want: `${prefix}command proxy_request missing required key request` },
      { args: { request: 'not an object' }, want: new RegExp(`^${prefix}.*type must be object, but is string$`) },
      { args: { request: { method: 'GET' } }, want: new RegExp(`^${prefix}.*missing field \`url\`$`) },
      {
        args: { request: { url: `${srv.base}/echo`, method: 'GET', headers: { 'x-n': 5 } } },
        want: new RegExp(`^${prefix}.*\`headers.x-n\` must be string, but is number$`),
      },
      { args: { request: { url: `${srv.base}/echo`, method: 'head' } }, want: 'Unsupported method: head' },
    ]
    const before = srv.seen.length
    for (const { args, want } of cases) {
      const r = await app.call('main', 'proxy_request', args)
      assert.equal(r.ok, false, JSON.stringify(args))
      if (typeof want === 'string') assert.equal(r.value, want)
      else assert.match(r.value, want)
    }
    assert.equal(srv.seen.length, before, 'nothing was sent')
  })
})
