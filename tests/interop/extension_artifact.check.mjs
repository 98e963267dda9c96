// Independent side of the extension artifact: recomputes every extension id (Chromium's id of an
// unpacked extension: SHA-256 of the directory path, first 16 bytes, each half-byte a letter a-p)
// and every tree digest (SHA-256 of the canonical JSON of the sorted file entries) from the
// vectors' own inputs, and compares them with what the C++ side is tested against.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest();

function extensionId(path) {
  const digest = sha256(Buffer.from(path, 'utf8')).subarray(0, 16);
  let id = '';
  for (const byte of digest) {
    id += String.fromCharCode(97 + (byte >> 4), 97 + (byte & 15));
  }
  return id;
}

function entryJSON(entry) {
  return `{"path":${JSON.stringify(entry.path)},"sha256":"${entry.sha256}","size":${entry.size}}`;
}

const file = JSON.parse(readFileSync(`${process.argv[2]}/vectors/extension_artifact.json`, 'utf8'));
let passed = 0;
let failed = 0;
function check(name, got, want) {
  if (got === want) {
    passed += 1;
  } else {
    failed += 1;
    console.error(`mismatch in ${name}: got ${got} want ${want}`);
  }
}

for (const vector of file.extension_ids) {
  check(`id of ${vector.path}`, extensionId(vector.path), vector.id);
}
for (const tree of file.trees) {
  const entries = tree.files
    .map((f) => {
      const bytes = Buffer.from(f.content, 'utf8');
      return { path: f.path, sha256: sha256(bytes).toString('hex'), size: bytes.length };
    })
    .sort((a, b) => Buffer.compare(Buffer.from(a.path, 'utf8'), Buffer.from(b.path, 'utf8')));
  check(`order of ${tree.name}`, JSON.stringify(entries.map((e) => e.path)), JSON.stringify(tree.order));
  const canonical = '[' + entries.map(entryJSON).join(',') + ']';
  check(`tree digest of ${tree.name}`, sha256(Buffer.from(canonical, 'utf8')).toString('hex'), tree.tree_sha256);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
