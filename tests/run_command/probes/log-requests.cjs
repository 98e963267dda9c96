// Preloaded (node --require) into a listener of another account: appends one JSON line per request
// its Node serves to the file REQUEST_LOG names: the request's method, path, headers and body.
const fs = require('node:fs');
const http = require('node:http');
const emit = http.Server.prototype.emit;
http.Server.prototype.emit = function (event, request, ...rest) {
  if (event === 'request') {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => fs.appendFileSync(process.env.REQUEST_LOG, JSON.stringify({
      method: request.method, path: request.url, headers: request.headers,
      body: Buffer.concat(chunks).toString() }) + '\n'));
  }
  return emit.call(this, event, request, ...rest);
};
