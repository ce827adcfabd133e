// Starts the service in this process on a free loopback port and collects its log lines.
import { createService } from '../src/service.js';

export async function startService(options = {}) {
  const lines = [];
  const service = createService({ port: 0, log: (line) => lines.push(line), ...options });
  await service.listen();
  return {
    service,
    lines,
    url: service.url,
    close: () => service.close(),
    async call(method, path, { body, headers = {}, raw } = {}) {
      const init = { method, headers: { 'x-os-type': 'pc', ...headers } };
      if (raw !== undefined) init.body = raw;
      else if (body !== undefined) {
        init.body = JSON.stringify(body);
        init.headers['content-type'] = 'application/json';
      }
      const response = await fetch(`${service.url}${path}`, init);
      const text = await response.text();
      let json;
      try {
        json = JSON.parse(text);
      } catch {
        json = undefined;
      }
      return { status: response.status, json, text, headers: response.headers };
    },
  };
}

export const PHONE = '13800138000';
export const EMAIL = 'demo@quorix.test';
export const PASSWORD = 'quorix123';
