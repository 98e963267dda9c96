// What every independent check shares: the pass/fail tally with its closing line, the canonical
// JSON of the records (sorted keys in code-point order, compact, "/" as it is) and the way to ask
// our side, a tool that takes one JSON request on standard input and answers one JSON object.
import { execFileSync } from 'node:child_process';
import { createPublicKey } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

let passed = 0;
let failed = 0;

export function check(name, condition) {
  if (condition) {
    passed += 1;
  } else {
    failed += 1;
    console.error(`failed: ${name}`);
  }
}

// A check that could not go on: counts as failed, with the error shown.
export function crashed(error) {
  failed += 1;
  console.error(error);
}

// Prints the closing line and ends the process: non-zero on any failure or when nothing ran.
export function finish() {
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && passed > 0 ? 0 : 1);
}

// The one canonicaliser of the independent side, shared with the development core (the same
// relative place in the source and in the build tree).
export { canonical } from '../../tools/development-core/canonical_json.mjs';

// Our tool, named by the environment variable `variable` (the check ends when it is unset). With
// `homePrefix` every request runs in one private home made for this check, so the enclave device
// key and keychain it makes are its own; `close()` removes that home.
export function ourTool(variable, homePrefix) {
  const tool = process.env[variable];
  if (!tool) {
    console.error(`${variable} is not set`);
    process.exit(1);
  }
  let env = process.env;
  let home;
  if (homePrefix) {
    home = mkdtempSync(join(process.env.TMPDIR || tmpdir(), homePrefix));
    env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), TMPDIR: home };
  }
  return {
    ours(request) {
      const output = execFileSync(tool, { input: JSON.stringify(request), env, maxBuffer: 64 * 1024 * 1024 });
      return JSON.parse(output.toString('utf8'));
    },
    close() {
      if (home) rmSync(home, { recursive: true, force: true });
    },
  };
}

// A P-256 key of node:crypto as its X9.63 point (the form records carry), and back.
export function x963(publicKey) {
  const jwk = publicKey.export({ format: 'jwk' });
  return Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
}
export function fromX963(point) {
  return createPublicKey({
    key: { kty: 'EC', crv: 'P-256', x: point.subarray(1, 33).toString('base64url'), y: point.subarray(33).toString('base64url') },
    format: 'jwk',
  });
}
