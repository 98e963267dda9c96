// Another account's plain listener on the core's port: answers 200 `{}` to every request.
require('node:http').createServer((request, response) => {
  request.resume();
  request.on('end', () => { response.writeHead(200, { 'Content-Type': 'application/json' }); response.end('{}'); });
}).listen(8443, '127.0.0.1');
