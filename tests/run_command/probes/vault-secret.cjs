// Prints the demo secret's value from the development core's vault items, read as JSON from
// standard input.
let text = '';
process.stdin.on('data', (chunk) => { text += chunk; }).on('end', () => process.stdout.write(
  JSON.parse(text).find((item) => item.item_id === 'demo-api-token').value));
