// The requests a listener logged (log-requests.cjs's lines, on standard input), one line each with
// what it carried of the run command's: the control token LAST_TOKEN, a vault value (the demo
// secret SECRET or a new one), an approval. The token and the secret come through the environment,
// which only root reads.
let text = '';
process.stdin.on('data', (chunk) => { text += chunk; }).on('end', () => {
  for (const line of text.split('\n').filter(Boolean)) { const request = JSON.parse(line);
    const carried = [(request.headers.authorization ?? '').includes(process.env.LAST_TOKEN) && 'the control token',
      (request.body.includes(process.env.SECRET) || /"value":/.test(request.body)) && 'a vault value',
      /approv/.test(request.path + request.body) && 'an approval'].filter(Boolean);
    console.log(`${request.method} ${request.path}${carried.length ? ': ' + carried.join(', ') : ''}`); } });
