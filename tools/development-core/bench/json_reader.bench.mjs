// What the development core's lossless JSON reader costs beside JSON.parse, on bodies of the largest
// size the core takes (4 MiB) written to be hard for it: the processor time of the fastest of
// several reads of each.
//   node bench/json_reader.bench.mjs [rounds]
import { parse } from '../canonical_json.mjs';

const bodyBytes = 4 * 1024 * 1024;
const rounds = Number(process.argv[2] ?? 7);

// A JSON array of copies of `item`, about a body's size.
const filled = (item) => `[${Array(Math.floor((bodyBytes - 2) / (item.length + 1))).fill(item).join(',')}]`;
const bodies = [
  ['one long string', JSON.stringify({ text: 'x'.repeat(bodyBytes - 12) })],
  ['small objects', filled('{"id":"abc","n":12,"ok":true,"v":[1,2.5,null]}')],
  ['short strings', filled('"ab"')],
  ['strings with escapes', filled('"a\\"b\\\\c\\u00e9\\n"')],
  ['small integers', filled('7')],
  ['digit runs in strings', filled('"12345678901234567890"')],
  ['one integer beyond 2^53 among small objects',
    filled('{"id":"abc","n":12,"ok":true}').replace('12', '18446744073709551615')],
  ['integers beyond 2^53 only', filled('18446744073709551615')],
];

function fastest(read, text) {
  let best = Infinity;
  for (let round = 0; round < rounds; round += 1) {
    const start = process.cpuUsage();
    read(text);
    const spent = process.cpuUsage(start);
    best = Math.min(best, (spent.user + spent.system) / 1000);
  }
  return best;
}

console.log(`${'body (4 MiB)'.padEnd(46)} JSON.parse     lossless   ratio`);
for (const [name, text] of bodies) {
  const plain = fastest(JSON.parse, text);
  const lossless = fastest(parse, text);
  console.log(`${name.padEnd(46)} ${plain.toFixed(1).padStart(7)} ms ${lossless.toFixed(1).padStart(7)} ms ${(lossless / plain).toFixed(2).padStart(6)}`);
}
