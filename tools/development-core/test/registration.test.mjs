// The local channel registration of a connect, on both connect routes (an agent's and a browser
// companion's): refused when it is stale or from the future, sent twice, disagrees with the body,
// names another key, or carries its signature in anything but padded standard base64.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { enrolledMachine, lastEntry, startCore } from './core_harness.mjs';

const connectPath = '/v1/machine-seed/requester-apps/connect';
// The registration window: 5 s ahead of the core's clock, 120 s back.
const skewMs = 5000;
const maxAgeMs = 120000;

for (const browser of [false, true]) {
  describe(`${browser ? 'browser companion' : 'agent'} connect`, () => {
    let core;
    let machine;
    before(async () => {
      core = await startCore();
      machine = await enrolledMachine(core);
      await core.control('POST', '/_dev/pairing', { decision: 'approve', vault_id: 'vault-test', local_channel_actor_id: 'actor-test' });
    });
    after(() => core.stop());

    const refusal = async (body) => {
      const reply = await machine.connect(body);
      return reply.status === 200 ? null : (await lastEntry(core, connectPath)).registration;
    };
    // Options made when the case runs, for a time relative to then.
    const at = (offsetMs) => () => ({ registrationChange: { issued_at_epoch_ms: Date.now() + offsetMs } });

    test('a fresh registration is accepted, once', async () => {
      const body = machine.connectBody({ browser });
      assert.equal(await refusal(body), null);
      assert.equal(await refusal(body), 'registration_replayed');
    });

    const cases = [
      ['issued at the edge of the skew', at(skewMs - 1000), null],
      ['issued beyond the skew', at(skewMs + 2000), 'registration_expired'],
      ['issued just within the window', at(-maxAgeMs + 5000), null],
      ['issued as old as the window', at(-maxAgeMs), 'registration_expired'],
      ['a display name other than the registration\'s', { change: (body) => { body.requested_display_name = 'Other'; } },
        'registration_request'],
      ['an executable path other than the registration\'s',
        { change: (body) => { body.requested_executable_path = '/usr/bin/other'; } }, 'registration_request'],
      ['a platform other than the registration\'s', { change: (body) => { body.requested_platform = 'linux'; } },
        'registration_request'],
      ['a code-signing identity other than the registration\'s',
        { change: (body) => { body.requested_code_signing_identity = 'app.other'; } }, 'registration_request'],
      ['an app identifier other than the registration\'s', { change: (body) => { body.requested_app_identifier = 'app.other'; } },
        'registration_request'],
      ['another key fingerprint', { registrationChange: { machine_key_fingerprint: 'a'.repeat(64) } }, 'registration_fingerprint'],
      ['another key id', { change: (body) => { body.key_id = 'a'.repeat(16); } }, 'registration_fingerprint'],
      ['a signature missing its last character', { signatureText: (text) => text.slice(0, -1) },
        'registration_signature_encoding'],
      ['a signature with padding where none belongs', { signatureText: (text) => `${text}=` }, 'registration_signature_encoding'],
      ['a signature broken into lines', { signatureText: (text) => `${text.slice(0, 76)}\n${text.slice(76)}` },
        'registration_signature_encoding'],
      ['a signature with text after its end', { signatureText: (text) => `${text}=AB=` }, 'registration_signature_encoding'],
      ['a signature in base64url', { signatureText: (text) => text.replace(/\+/g, '-').replace(/\//g, '_') },
        'registration_signature_encoding'],
    ];
    for (const [name, options, expected] of cases) {
      test(`${name}: ${expected ?? 'accepted'}`, async () => {
        const made = typeof options === 'function' ? options() : options;
        assert.equal(await refusal(machine.connectBody({ browser, ...made })), expected);
      });
    }
  });
}

test('a registration accepted before the core restarts is refused after it', async () => {
  const first = await startCore();
  const pairing = { decision: 'approve', vault_id: 'vault-test', local_channel_actor_id: 'actor-test' };
  let body;
  let identity;
  try {
    const machine = await enrolledMachine(first);
    await first.control('POST', '/_dev/pairing', pairing);
    body = machine.connectBody();
    identity = machine.identity;
    assert.equal((await machine.connect(body)).status, 200);
  } finally {
    await first.stop({ keepState: true });
  }
  const again = await startCore({ stateDir: first.stateDir });
  try {
    const machine = await enrolledMachine(again, { identity });
    await again.control('POST', '/_dev/pairing', pairing);
    assert.equal((await machine.connect(machine.connectBody())).status, 200, 'a fresh registration');
    assert.notEqual((await machine.connect(body)).status, 200);
    assert.equal((await lastEntry(again, connectPath)).registration, 'registration_replayed');
  } finally {
    await again.stop();
  }
});
