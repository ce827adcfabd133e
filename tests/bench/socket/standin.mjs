// The stand-in service for the socket benchmark, with the moment each audio chunk reaches the
// translation namespace recorded. Talks to the benchmark over the IPC channel.
import { createService } from '../../../localservice/src/service.js';
import { issueToken } from '../../../localservice/src/tokens.js';

const now = () => performance.timeOrigin + performance.now();
const received = { mic: [], system: [] };
const service = createService({ port: 0, log: () => {} });
await service.listen();
service.io.of('/api/v1/translate').on('connection', (socket) => {
  const channel = socket.data.channel;
  // Runs ahead of the service's own handlers: the time of arrival, not of processing.
  socket.prependAny((event, payload) => {
    if (event !== 'stt' || typeof payload?.audioData !== 'string') return;
    const seq = Buffer.from(payload.audioData.slice(0, 8), 'base64').readUInt32LE(0);
    received[channel].push([seq, now()]);
  });
});
process.send({ socketUrl: `ws://127.0.0.1:${service.port}/api/v1`, token: issueToken(10001) });
process.on('message', async (message) => {
  if (message === 'report') process.send({ received, stats: service.translate.snapshot() });
  if (message === 'stop') {
    await service.close();
    process.exit(0);
  }
});
