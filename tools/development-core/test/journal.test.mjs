// The journal stays bounded: an idle poll is kept in short form, and the control route answers with
// the most recent entries only.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { enrolledMachine, lastEntry, startCore } from './core_harness.mjs';

const nextJobPath = '/v1/machine-seed/delivery-jobs/native-action/next';
// The number of entries the core keeps in memory.
const kept = 1000;

test('an idle poll is journaled without headers or body', async () => {
  const core = await startCore();
  try {
    const machine = await enrolledMachine(core);
    const reply = await core.call('GET', `${nextJobPath}?timeout_ms=0`, { headers: machine.headers });
    assert.equal(reply.body.delivery_job, null);
    const entry = await lastEntry(core, nextJobPath);
    assert.equal(entry.verdict, 'no_delivery_job');
    assert.equal(entry.raw_query, 'timeout_ms=0');
    assert.equal(entry.headers, undefined);
    assert.equal(entry.body_text, undefined);
  } finally {
    await core.stop();
  }
});

test('the control route answers with the most recent entries', async () => {
  const core = await startCore();
  try {
    for (let i = 0; i <= kept; i += 1) await core.call('GET', `/v1/services?n=${i}`);
    const { entries } = await core.control('GET', '/_dev/journal');
    assert.equal(entries.length, kept);
    assert.equal(entries.at(-1).raw_query, `n=${kept}`);
    assert.equal(entries[0].raw_query, 'n=1');
  } finally {
    await core.stop();
  }
});
