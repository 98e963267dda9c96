// The control routes answer their owner only: the token the core wrote into its state directory,
// readable by the owner alone, on every /_dev/ route; the signer device's key only from a core
// started for tests; and a control body is a JSON object or nothing.
import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { actor, enrolledMachine, profile, startCore } from './core_harness.mjs';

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

test('a control body that is not a JSON object is refused and changes nothing', async () => {
  const core = await startCore();
  try {
    const machine = await enrolledMachine(core, { approvedProfiles: [] });
    await core.control('POST', '/_dev/pairing', { decision: 'approve', vault_id: 'vault-test', local_channel_actor_id: actor });
    const headers = { authorization: `Bearer ${core.token}` };
    for (const raw of ['garbage', '{"decision":', '[]', '5', 'null', '"approve"']) {
      const reply = await core.call('POST', '/_dev/pairing', { raw, headers });
      assert.equal(reply.status, 400, raw);
      assert.equal(reply.body.error, 'a control request body must be a JSON object');
    }
    // The decision set before stands: the connect is approved.
    assert.equal((await machine.connect(machine.connectBody({ profileId: profile }))).body.status, 'completed');
    // No body at all is still a request without settings.
    assert.ok(Array.isArray((await core.control('GET', '/_dev/journal')).entries));
  } finally {
    await core.stop();
  }
});
