// The enrollment ceremony's control: a ceremony that was to complete can be ended afterwards, as a
// signer device's late denial or the core's own expiry or failure ends it, and from then on every
// answer to the machine is that ending.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { canonical } from '../canonical_json.mjs';
import { startCore } from './core_harness.mjs';

const enrollmentRoute = '/v1/bootstrap/requester-enrollments';

// A claim signed by the machine identity key it names, as the ceremony checks it.
function signedClaim(ceremonyID) {
  const identity = ml_dsa65.keygen();
  const claim = { ceremony_id: ceremonyID, machine_identity: { public_key: Buffer.from(identity.publicKey).toString('base64') } };
  claim.signature = Buffer.from(ml_dsa65.sign(Buffer.from(canonical(claim), 'utf8'), identity.secretKey)).toString('base64');
  return claim;
}

test('a ceremony ended after its submission answers its ending to every later poll', async () => {
  const core = await startCore();
  try {
    await core.control('POST', '/_dev/enrollment', { setup_code: '123456', answers: ['pending'] });
    const submitted = await core.call('POST', enrollmentRoute,
      { body: { setup_code: '123456', requester_claim: signedClaim('ceremony-1'), requester_runtime_receipt: 'cmVjZWlwdA==' } });
    assert.equal(submitted.body.status, 'pending');

    for (const refused of [{}, { outcome: 'completed' }, { outcome: 'pending' }]) {
      const reply = await core.call('POST', '/_dev/enrollment/outcome', { body: refused, headers: { authorization: `Bearer ${core.token}` } });
      assert.equal(reply.status, 400, JSON.stringify(refused));
    }
    for (const outcome of ['denied', 'expired', 'failed']) {
      assert.deepEqual(await core.control('POST', '/_dev/enrollment/outcome', { outcome }), { outcome });
      for (let poll = 0; poll < 2; poll += 1) {
        const answer = await core.call('GET', `${enrollmentRoute}/ceremony-1`);
        assert.deepEqual(answer.body, { status: outcome });
      }
    }
  } finally {
    await core.stop();
  }
});

test('no ceremony, no ending', async () => {
  const core = await startCore();
  try {
    const reply = await core.call('POST', '/_dev/enrollment/outcome',
      { body: { outcome: 'denied' }, headers: { authorization: `Bearer ${core.token}` } });
    assert.equal(reply.status, 404);
  } finally {
    await core.stop();
  }
});
