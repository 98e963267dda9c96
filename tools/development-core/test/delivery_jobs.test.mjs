// Delivery jobs: a job is served once, unless its reply never reached the machine.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { enrolledMachine, startCore } from './core_harness.mjs';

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
