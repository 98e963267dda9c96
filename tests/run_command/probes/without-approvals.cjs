// The development core's machine record, read as JSON from standard input, written to standard
// output as one from before approvals were recorded.
let text = '';
process.stdin.on('data', (chunk) => { text += chunk; }).on('end', () => {
  const machine = JSON.parse(text); delete machine.approved_profiles; process.stdout.write(JSON.stringify(machine)); });
