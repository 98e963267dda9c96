// The delivery-job routes as a machine meets them: a job is served once, unless its reply never
// reached the machine; an acknowledgement's message must be null; and a test can have the core
// answer acknowledgements as a failing core would (an HTTP status that lasts, or a connection
// dropped without an answer) and hold a kind's queue back; and only a job never taken expires.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { enrolledMachine, seededMachineID, startCore, tenant } from './core_harness.mjs';

const nextJobPath = '/v1/machine-seed/delivery-jobs/native-action/next';

test('a job whose reply never left is served again, and a script can wait for a served job', async () => {
  const core = await startCore();
  try {
    const machine = await enrolledMachine(core);
    const next = () => core.call('GET', `${nextJobPath}?timeout_ms=0`, { headers: machine.headers });
    await core.control('POST', '/_dev/script', { path: nextJobPath, method: 'GET', verdict: 'delivery_job_served', drop: true });
    // An idle poll is not what the script waits for.
    assert.equal((await next()).body.delivery_job, null);
    const { delivery_job: queued } = await core.control('POST', '/_dev/delivery-jobs',
      { capability: 'native-action', payload: { delivery_action: 'run_bundle' } });
    await assert.rejects(next());
    assert.equal((await next()).body.delivery_job?.job_id, queued.job_id);
    assert.equal((await next()).body.delivery_job, null);
    const { served } = await core.control('GET', '/_dev/delivery-jobs');
    assert.deepEqual(served.map((job) => job.job_id), [queued.job_id]);
  } finally {
    await core.stop();
  }
});

const nextPath = '/v1/machine-seed/delivery-jobs/native-action/next?timeout_ms=0';
const ackPath = (jobID) => `/v1/machine-seed/delivery-jobs/${jobID}/ack`;
const failedBody = (message) => ({
  status: 'inject_failed', message,
  details: { delivery_action: 'run_bundle', native_actuator: true, secret_returned: false },
});

async function withQueuedJob(run) {
  const core = await startCore();
  try {
    const machine = await enrolledMachine(core);
    const queued = await core.control('POST', '/_dev/delivery-jobs', {
      capability: 'native-action', payload: { delivery_action: 'run_bundle' }, expires_at_epoch_ms: Date.now() + 60000,
    });
    await run(core, machine, queued.delivery_job.job_id);
  } finally {
    await core.stop();
  }
}

test('an acknowledgement with a message is refused; why a job failed goes in its details', async () => {
  await withQueuedJob(async (core, machine, jobID) => {
    assert.equal((await core.call('GET', nextPath, { headers: machine.headers })).body.delivery_job.job_id, jobID);
    const withMessage = await core.call('POST', ackPath(jobID), { body: failedBody('the actuator stopped'), headers: machine.headers });
    assert.equal(withMessage.status, 400);
    const body = failedBody(null);
    body.details.failure_reason = 'the outcome is unknown: the requester actuator stopped while the job ran';
    assert.equal((await core.call('POST', ackPath(jobID), { body, headers: machine.headers })).status, 200);
    const { acknowledgements, refusals } = await core.control('GET', '/_dev/delivery-jobs');
    assert.deepEqual(acknowledgements, [{ job_id: jobID, body }]);
    assert.deepEqual(refusals.map((r) => r.reason), ['ack_message']);
  });
});

test('a scripted answer lasts for every acknowledgement of its job until it is ended', async () => {
  for (const status of [401, 403, 410, 422, 503]) {
    await withQueuedJob(async (core, machine, jobID) => {
      await core.call('GET', nextPath, { headers: machine.headers });
      await core.control('POST', '/_dev/delivery-jobs/ack-answers', { job_id: jobID, status });
      for (let attempt = 0; attempt < 3; attempt += 1) {
        const reply = await core.call('POST', ackPath(jobID), { body: failedBody(null), headers: machine.headers });
        assert.equal(reply.status, status);
      }
      await core.control('POST', '/_dev/delivery-jobs/ack-answers', { job_id: jobID });
      assert.equal((await core.call('POST', ackPath(jobID), { body: failedBody(null), headers: machine.headers })).status, 200);
      const { acknowledgements, refusals } = await core.control('GET', '/_dev/delivery-jobs');
      assert.equal(acknowledgements.length, 1, 'the answered attempts were not taken');
      assert.deepEqual(refusals.map((r) => r.reason), Array(3).fill(`answered_${status}`));
    });
  }
});

test('a dropped acknowledgement gets no answer at all, for any job when none is named', async () => {
  await withQueuedJob(async (core, machine, jobID) => {
    await core.call('GET', nextPath, { headers: machine.headers });
    await core.control('POST', '/_dev/delivery-jobs/ack-answers', { drop: true });
    await assert.rejects(core.call('POST', ackPath(jobID), { body: failedBody(null), headers: machine.headers }));
    await assert.rejects(core.call('POST', ackPath('job_unknown'), { body: failedBody(null), headers: machine.headers }));
    const { entries } = await core.control('GET', '/_dev/journal');
    assert.deepEqual(entries.filter((e) => e.path.endsWith('/ack')).map((e) => e.verdict), ['connection_dropped', 'connection_dropped']);
  });
});

test('a held kind serves no job and keeps its queue until it is let go', async () => {
  await withQueuedJob(async (core, machine, jobID) => {
    await core.control('POST', '/_dev/delivery-jobs/hold', { capability: 'native-action', held: true });
    assert.equal((await core.call('GET', nextPath, { headers: machine.headers })).body.delivery_job, null);
    await core.control('POST', '/_dev/delivery-jobs/hold', { capability: 'native-action', held: false });
    assert.equal((await core.call('GET', nextPath, { headers: machine.headers })).body.delivery_job.job_id, jobID);
  });
});

test('a job whose expiry has passed is not served', async () => {
  await withQueuedJob(async (core, machine, jobID) => {
    await core.control('POST', '/_dev/delivery-jobs/expiry', { job_id: jobID, expires_at_epoch_ms: Date.now() - 1 });
    assert.equal((await core.call('GET', nextPath, { headers: machine.headers })).body.delivery_job, null);
    const { queued, served } = await core.control('GET', '/_dev/delivery-jobs');
    assert.deepEqual(queued['native-action'], []);
    assert.deepEqual(served, []);
  });
});

// Three run bundles asked for at once: two taken by the machine, one left queued. Past the
// delivery's lifetime the untaken one expired, while the taken ones may still be running and are
// pending; one's outcome then comes and is taken. Past the other's run limit, it is answered as
// having no known outcome (not as expired: the machine took it), and its late outcome is refused.
test('a job the machine took is not expired while its run may go on', async () => {
  const core = await startCore();
  try {
    const machine = await enrolledMachine(core);
    await core.control('POST', '/_dev/machine', {
      seeded_machine_id: seededMachineID, machine_identity_public_key: machine.publicKeyText, audience: core.url,
      tenant_id: tenant, exact_use_key: { public_key: Buffer.from(ml_kem768.keygen().publicKey).toString('base64') },
    });
    await core.control('POST', '/_dev/vault/items', { item_id: 'item-test', value: 'token-value', field_name: 'token' });
    let coreNow = (await core.control('POST', '/_dev/clock', {})).now_ms;
    const asAgent = (method, path, bodyText) => machine.agentRequest(method, path, bodyText,
      { issued_at_epoch_ms: coreNow, expires_at_epoch_ms: coreNow + 120000 });
    const runBundle = JSON.stringify({
      bindings: [{ binding_name: 'token', env_var: 'TOKEN', selector: { item_id: 'item-test', field_name: 'token' } }],
      command: 'true',
    });
    const requestIDs = [];
    for (let i = 0; i < 3; i += 1) {
      const asked = await asAgent('POST', '/v1/vault/secret-actions/run-bundles', runBundle);
      assert.equal(asked.status, 202);
      requestIDs.push(asked.body.request_id);
    }
    const [finished, overrun, untaken] = requestIDs;
    const jobIDs = [];
    for (let i = 0; i < 2; i += 1) jobIDs.push((await core.call('GET', nextPath, { headers: machine.headers })).body.delivery_job.job_id);
    await core.control('POST', '/_dev/delivery-jobs/hold', { capability: 'native-action', held: true });
    const advance = async (ms) => { coreNow = (await core.control('POST', '/_dev/clock', { advance_ms: ms })).now_ms; };
    const outcome = async (requestID) => (await asAgent('GET', `/v1/requests/${requestID}`)).body;

    await advance(300001);
    assert.equal((await outcome(untaken)).status, 'expired');
    assert.equal((await outcome(finished)).status, 'pending');
    assert.equal((await outcome(overrun)).status, 'pending');
    const delivered = { status: 'inject_delivered', message: null, details: { delivery_action: 'run_bundle', exit_code: 0 } };
    assert.equal((await core.call('POST', ackPath(jobIDs[0]), { body: delivered, headers: machine.headers })).status, 200);
    assert.equal((await outcome(finished)).status, 'completed');

    // Ten minutes of run and a minute for its stopping and its report, counted from the take (the
    // core's clock runs on between the steps, so each stays ten seconds clear of that limit).
    await advance(650000 - 300001);
    assert.equal((await outcome(overrun)).status, 'pending');
    await advance(20000);
    assert.deepEqual(await outcome(overrun), {
      request_id: overrun, status: 'outcome_unknown',
      error: 'the machine took the delivery job and reported no outcome within its run\'s time limit',
    });
    assert.equal((await core.call('POST', ackPath(jobIDs[1]), { body: delivered, headers: machine.headers })).status, 410);
    assert.equal((await outcome(overrun)).status, 'outcome_unknown');
    const { refusals } = await core.control('GET', '/_dev/delivery-jobs');
    assert.deepEqual(refusals.filter((r) => r.job_id === jobIDs[1]).map((r) => r.reason), ['job_outcome_overdue']);
  } finally {
    await core.stop();
  }
});
