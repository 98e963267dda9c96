// Independent side of the extension artifact: recomputes every extension id (Chromium's id of an
// unpacked extension: SHA-256 of the directory path, first 16 bytes, each half-byte a letter a-p)
// and every tree digest (SHA-256 of the canonical JSON of the sorted file entries) from the
// vectors' own inputs, and compares them with what the C++ side is tested against.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { canonical, check, finish } from './check_kit.mjs';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest();

function extensionId(path) {
  const digest = sha256(Buffer.from(path, 'utf8')).subarray(0, 16);
  let id = '';
  for (const byte of digest) {
    id += String.fromCharCode(97 + (byte >> 4), 97 + (byte & 15));
  }
  return id;
}

const file = JSON.parse(readFileSync(`${process.argv[2]}/vectors/extension_artifact.json`, 'utf8'));
function checkEqual(name, got, want) {
  check(`${name}: got ${got} want ${want}`, got === want);
}

for (const vector of file.extension_ids) {
  checkEqual(`id of ${vector.path}`, extensionId(vector.path), vector.id);
}
for (const tree of file.trees) {
  const entries = tree.files
    .map((f) => {
      const bytes = Buffer.from(f.content, 'utf8');
      return { path: f.path, sha256: sha256(bytes).toString('hex'), size: bytes.length };
    })
    .sort((a, b) => Buffer.compare(Buffer.from(a.path, 'utf8'), Buffer.from(b.path, 'utf8')));
  checkEqual(`order of ${tree.name}`, JSON.stringify(entries.map((e) => e.path)), JSON.stringify(tree.order));
  checkEqual(`tree digest of ${tree.name}`, sha256(Buffer.from(canonical(entries), 'utf8')).toString('hex'), tree.tree_sha256);
}
finish();
