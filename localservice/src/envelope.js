// Reply envelope of the REST interface and the reply codes this service uses.
// Business failures travel as HTTP 200 with the failure in `code`: the pages read only the envelope,
// any other HTTP status reaches them as a bare "HTTP error {status}".

export const ResponseCode = Object.freeze({
  SUCCESS: 200,
  BAD_REQUEST: 400,
  UNAUTHORIZED: 401,
  FORBIDDEN: 403,
  NOT_FOUND: 404,
  SERVER_ERROR: 500,
  USER_NOT_FOUND: 1001,
  PHONE_NUMBER_NOT_EXIST: 1006,
  EMAIL_NOT_EXIST: 1007,
  PHONE_NUMBER_OR_PASSWORD_ERROR: 1008,
  EMAIL_OR_PASSWORD_ERROR: 1009,
  ACCOUNT_LOGIN_ELSEWHERE: 2008,
});

export function envelope(code, data, message) {
  return { code, data: data === undefined ? null : data, message: message ?? '' };
}

export function sendJson(res, httpStatus, body, extraHeaders = {}) {
  if (res.headersSent || res.destroyed) return;
  const text = JSON.stringify(body);
  res.quorixCode = body && typeof body === 'object' ? body.code : undefined;
  res.writeHead(httpStatus, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
    ...extraHeaders,
  });
  res.end(text);
}
