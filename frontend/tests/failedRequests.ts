import { proxyReply } from './fakeBridge'

// Requests that get no answer of the service's own: the proxy fails, a gateway answers 502, the service
// reports its own failure.
export const failedRequests: [string, () => unknown][] = [
  [
    'the proxy fails',
    () => {
      throw 'error sending request for url'
    },
  ],
  ['HTTP 502', () => proxyReply(502)],
  ['code 500', () => proxyReply(200, { body: { code: 500, message: 'internal error' } })],
]
