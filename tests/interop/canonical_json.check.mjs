// Independent canonicaliser: sorted keys in code-point order, compact, "/" left as it is. Checks
// every vector's canonical bytes against what our C++ writer is tested to produce.
import { readFileSync } from 'node:fs';

function compareCodePoints(a, b) {
  const x = Buffer.from(a, 'utf8');
  const y = Buffer.from(b, 'utf8');
  return Buffer.compare(x, y);
}

function canonical(value) {
  if (value === null || typeof value !== 'object') {
    if (typeof value === 'number' && !Number.isFinite(value)) throw new Error('not finite');
    return JSON.stringify(value);
  }
  if (Array.isArray(value)) return '[' + value.map(canonical).join(',') + ']';
  const keys = Object.keys(value).sort(compareCodePoints);
  return '{' + keys.map((k) => JSON.stringify(k) + ':' + canonical(value[k])).join(',') + '}';
}

const file = JSON.parse(readFileSync(`${process.argv[2]}/vectors/canonical_json.json`, 'utf8'));
let passed = 0;
let failed = 0;
for (const vector of file.vectors) {
  const got = canonical(JSON.parse(vector.input));
  if (got === vector.canonical) {
    passed += 1;
  } else {
    failed += 1;
    console.error(`mismatch in "${vector.name}": got ${got} want ${vector.canonical}`);
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
