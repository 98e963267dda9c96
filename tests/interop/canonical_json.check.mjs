// The independent canonicaliser (check_kit: sorted keys in code-point order, compact, "/" left as it
// is) against every vector's canonical bytes, which our C++ writer is tested to produce.
import { readFileSync } from 'node:fs';
import { canonical, check, finish } from './check_kit.mjs';

const file = JSON.parse(readFileSync(`${process.argv[2]}/vectors/canonical_json.json`, 'utf8'));
for (const vector of file.vectors) {
  const got = canonical(JSON.parse(vector.input));
  check(`"${vector.name}": got ${got} want ${vector.canonical}`, got === vector.canonical);
}
finish();
