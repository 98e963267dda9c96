// The control routes answer their owner only: the token the core wrote into its state directory,
// readable by the owner alone, on every /_dev/ route; the signer device's key only from a core
// started for tests.
import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { startCore } from './core_harness.mjs';

const routes = [['GET', '/_dev/journal'], ['GET', '/_dev/vault'], ['GET', '/_dev/authorizer/key'],
  ['POST', '/_dev/vault/items'], ['GET', '/_dev/nothing-here']];

test('every control route refuses a request without the token or with another', async () => {
  const core = await startCore();
  try {
    assert.equal(statSync(join(core.stateDir, 'control-token')).mode & 0o777, 0o600);
    const other = core.token.replace(/^./, (c) => (c === '0' ? '1' : '0'));
    for (const [method, path] of routes) {
      for (const authorization of [undefined, `Bearer ${other}`, core.token, `Bearer ${core.token}x`]) {
        const headers = authorization === undefined ? {} : { authorization };
        const reply = await core.call(method, path, { body: method === 'POST' ? {} : undefined, headers });
        assert.equal(reply.status, 401, `${method} ${path} with ${authorization}`);
      }
    }
    assert.ok((await core.control('GET', '/_dev/authorizer/key')).signer_private_key);
  } finally {
    await core.stop();
  }
});

test('a core not started for tests has no route handing out the signer key', async () => {
  const core = await startCore({ forTests: false });
  try {
    const reply = await core.call('GET', '/_dev/authorizer/key', { headers: { authorization: `Bearer ${core.token}` } });
    assert.equal(reply.status, 404);
    assert.ok((await core.control('GET', '/_dev/authorizer')).signer_public_key);
  } finally {
    await core.stop();
  }
});
