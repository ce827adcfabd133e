// Bearer tokens: "qx1.<payload>.<mac>", the payload naming the account. They are signed with a fixed
// development key so that a sign-in survives a restart of this stand-in (./run starts it anew each time);
// the service guards only demo accounts, so the key is no secret.
import { createHmac, randomBytes, timingSafeEqual } from 'node:crypto';

const PREFIX = 'qx1';
const DEVELOPMENT_KEY = 'quorix-localservice-development-key';

const mac = (payload) => createHmac('sha256', DEVELOPMENT_KEY).update(`${PREFIX}.${payload}`).digest('base64url');

export function issueToken(accountId) {
  const payload = Buffer.from(
    JSON.stringify({ sub: accountId, iat: Date.now(), n: randomBytes(8).toString('hex') }),
    'utf8',
  ).toString('base64url');
  return `${PREFIX}.${payload}.${mac(payload)}`;
}

// The account id a token was issued for, or null for anything this service did not issue.
export function verifyToken(token) {
  if (typeof token !== 'string' || token.length > 512) return null;
  const parts = token.split('.');
  if (parts.length !== 3 || parts[0] !== PREFIX) return null;
  const expected = Buffer.from(mac(parts[1]));
  const given = Buffer.from(parts[2]);
  if (expected.length !== given.length || !timingSafeEqual(expected, given)) return null;
  try {
    const { sub } = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    return Number.isInteger(sub) ? sub : null;
  } catch {
    return null;
  }
}

// "Bearer <token>" from the Authorization header, or null.
export function bearerToken(header) {
  if (typeof header !== 'string') return null;
  const match = /^Bearer (\S+)$/i.exec(header.trim());
  return match ? match[1] : null;
}
