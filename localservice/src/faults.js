// The fault switch: one fault at a time, for every REST path or only for those matching `path`.
//   "401", "403", "2008"  answer HTTP 200 with that envelope code
//   "slow"                answer normally after `delayMs`
//   "hang"                accept the request and never answer

export const FAULTS = ['401', '403', '2008', 'slow', 'hang'];

// Long enough to see a busy button, shorter than the pages' 8000 ms configuration guard.
export const SLOW_REPLY_MS = 3000;
export const MAX_DELAY_MS = 600000;

export class FaultError extends Error {}

// Checks a requested fault setting; returns it normalised or throws FaultError.
export function parseFault({ fault = null, path = null, delayMs } = {}, defaultDelayMs = SLOW_REPLY_MS) {
  const name = fault === null || fault === undefined || fault === '' ? null : String(fault);
  if (name !== null && !FAULTS.includes(name)) {
    throw new FaultError(`unknown fault "${name}"; one of ${FAULTS.join(', ')} or null`);
  }
  if (path !== null && path !== undefined && (typeof path !== 'string' || !path.startsWith('/'))) {
    throw new FaultError('path must be a text starting with "/"');
  }
  let delay = defaultDelayMs;
  if (delayMs !== undefined && delayMs !== null) {
    if (!Number.isInteger(delayMs) || delayMs < 0 || delayMs > MAX_DELAY_MS) {
      throw new FaultError(`delayMs must be a whole number from 0 to ${MAX_DELAY_MS}`);
    }
    delay = delayMs;
  }
  return { fault: name, path: name === null ? null : (path ?? null), delayMs: delay };
}

// A path selects the requests whose path equals it or ends with it ("/auth/me" matches "/api/v1/auth/me").
export function faultApplies(setting, pathname) {
  if (setting.fault === null) return false;
  if (setting.path === null) return true;
  return pathname === setting.path || pathname.endsWith(setting.path);
}
