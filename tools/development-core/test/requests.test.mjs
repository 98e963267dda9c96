// Agent requests as the core admits them: only for a requester profile and actor the vault
// approved for this machine, and with bodies and proofs holding integers beyond 2^53 read as sent.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { actor, enrolledMachine, lastEntry, profile, startCore } from './core_harness.mjs';

const toolsPath = '/v1/tools/search';
const runPath = '/v1/vault/secret-actions/run-bundles';

describe('agent requests', () => {
  let core;
  let machine;
  before(async () => {
    core = await startCore();
    machine = await enrolledMachine(core);
  });
  after(() => core.stop());

  test('an approved profile and actor is answered', async () => {
    const reply = await machine.agentRequest('POST', runPath, '{"command":"true"}');
    assert.equal(reply.status, 202);
  });

  for (const [name, change] of [
    ['another profile', { requester_profile_id: 'profile-other' }],
    ['another actor of the approved profile', { requester_actor_id: 'actor-other' }],
    ['the approved actor under another profile', { requester_profile_id: 'profile-other', requester_actor_id: actor }],
  ]) {
    test(`${name} is refused as not approved`, async () => {
      const reply = await machine.agentRequest('GET', toolsPath, undefined, change);
      assert.equal(reply.status, 403);
      assert.equal((await lastEntry(core, toolsPath)).verdict, 'profile_not_approved');
    });
  }

  test('a profile approved later through the control route is answered', async () => {
    await core.control('POST', '/_dev/approved-profiles', { client_profile_id: 'profile-later', local_channel_actor_id: 'actor-later' });
    const reply = await machine.agentRequest('GET', toolsPath, undefined,
      { requester_profile_id: 'profile-later', requester_actor_id: 'actor-later' });
    assert.equal(reply.status, 200);
  });

  test('integers beyond 2^53 in a body and in a proof verify as sent', async () => {
    const body = '{"command":"true","limits":{"big":18446744073709551615,"negative":-9007199254740993,"small":7}}';
    const reply = await machine.agentRequest('POST', runPath, body, { profile_store_generation: 9007199254740993n });
    assert.equal(reply.status, 202);
    const { requests } = await core.control('GET', '/_dev/secret-actions');
    const recorded = requests.find((request) => request.request_id === reply.body.request_id);
    assert.equal(recorded.body.limits.big, 18446744073709551615n);
    assert.equal(recorded.proof.profile_store_generation, 9007199254740993n);
  });

  test('a body changed after it was signed is still refused', async () => {
    const header = machine.proofHeader('POST', runPath, '{"n":18446744073709551615}');
    const reply = await core.call('POST', runPath, { raw: '{"n":18446744073709551616}',
      headers: { ...machine.headers, 'x-corvane-native-machine-proof': header } });
    assert.equal(reply.status, 403);
    assert.equal((await lastEntry(core, runPath)).proof, 'proof_body');
  });
});

describe('approved profiles', () => {
  test('the connect the core approves approves its profile', async () => {
    const core = await startCore();
    try {
      const machine = await enrolledMachine(core, { approvedProfiles: [] });
      assert.equal((await machine.agentRequest('GET', toolsPath)).status, 403);
      await core.control('POST', '/_dev/pairing', { decision: 'approve', vault_id: 'vault-test', local_channel_actor_id: actor });
      const connected = await machine.connect(machine.connectBody({ profileId: profile }));
      assert.equal(connected.body.status, 'completed');
      assert.equal((await machine.agentRequest('GET', toolsPath)).status, 200);
    } finally {
      await core.stop();
    }
  });
});
