// Demo accounts of the stand-in service. The password is documented in docs/localservice.md; it is kept
// here only as a digest and compared in constant time.
import { createHash, timingSafeEqual } from 'node:crypto';

const digest = (value) => createHash('sha256').update(String(value), 'utf8').digest();

export const DEMO_PASSWORD = 'quorix123';

// regType: 1 signed up by phone, 2 by e-mail. state: 1 active.
const ACCOUNTS = [
  { id: 10001, phone: '13800138000', email: '', nickname: '演示用户', regType: 1 },
  { id: 10002, phone: '', email: 'demo@quorix.test', nickname: 'Demo User', regType: 2 },
  { id: 10003, phone: '13900139000', email: 'lena@quorix.test', nickname: 'Lena', regType: 1 },
].map((a) => Object.freeze({ ...a, state: 1, headImgUrl: '', passwordDigest: digest(DEMO_PASSWORD) }));

export function findByPhone(phone) {
  return ACCOUNTS.find((a) => a.phone !== '' && a.phone === phone);
}

// E-mail addresses compare without regard to case, as mail systems do.
export function findByEmail(email) {
  const wanted = email.toLowerCase();
  return ACCOUNTS.find((a) => a.email !== '' && a.email.toLowerCase() === wanted);
}

export function findById(id) {
  return ACCOUNTS.find((a) => a.id === id);
}

export function passwordMatches(account, password) {
  return timingSafeEqual(account.passwordDigest, digest(password));
}

// What the current-user check answers; the sign-in reply adds `token`.
export function userInfo(account) {
  return {
    nickname: account.nickname,
    id: account.id,
    acc: account.phone !== '' ? account.phone : account.email,
    mailAddr: account.email,
    headImgUrl: account.headImgUrl,
    regType: account.regType,
    state: account.state,
  };
}
