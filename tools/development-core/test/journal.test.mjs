// The journal stays bounded: an idle poll is kept in short form, a large body is kept cut, and the
// control route answers with the most recent entries only, within a count and a size.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { stringify } from '../canonical_json.mjs';
import { enrolledMachine, lastEntry, startCore } from './core_harness.mjs';

const nextJobPath = '/v1/machine-seed/delivery-jobs/native-action/next';
// The number of entries the core keeps in memory.
const kept = 1000;
// The bytes the entries kept in memory may take, as journal lines, and the bytes of a body an entry
// keeps.
const keptBytes = 16 * 1024 * 1024;
const keptBodyBytes = 64 * 1024;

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

test('large bodies anyone posts are kept cut, within the journal\'s size', async () => {
  const core = await startCore();
  try {
    // Unauthenticated posts of 3 MB: more together than the journal may hold.
    const posts = 8;
    const body = stringify({ pad: 'x'.repeat(3 * 1000 * 1000) });
    for (let i = 0; i < posts; i += 1) {
      assert.equal((await core.call('POST', `/v1/services?n=${i}`, { raw: body })).status, 401);
    }
    const small = '{"note":"kept whole"}';
    await core.call('POST', '/v1/services?n=small', { raw: small });
    const { entries } = await core.control('GET', '/_dev/journal');
    const journaled = entries.filter((entry) => entry.path === '/v1/services');
    assert.equal(journaled.length, posts + 1);
    const last = journaled.at(-1);
    assert.deepEqual([last.body_text, last.body, last.body_bytes], [small, { note: 'kept whole' }, undefined]);
    for (const entry of journaled.slice(0, -1)) {
      assert.deepEqual([entry.body_text, entry.body, entry.body_bytes], [body.slice(0, keptBodyBytes), null, body.length]);
    }

    // Entries of the largest size kept until the journal's bytes are spent: the earliest go.
    const larger = stringify({ pad: 'x'.repeat(keptBodyBytes + 1) });
    const cut = Buffer.byteLength(stringify(journaled.at(-2))) + 1;
    const fill = Math.ceil(keptBytes / cut) + 10;
    for (let i = 0; i < fill; i += 1) await core.call('POST', `/v1/services?m=${i}`, { raw: larger });
    const after = (await core.control('GET', '/_dev/journal')).entries;
    const bytes = after.reduce((sum, entry) => sum + Buffer.byteLength(stringify(entry)) + 1, 0);
    assert.ok(bytes <= keptBytes, `${bytes} bytes kept`);
    assert.ok(after.length < fill && after.length > keptBytes / cut - 10, `${after.length} entries kept`);
    assert.equal(after.at(-1).raw_query, `m=${fill - 1}`);
  } finally {
    await core.stop();
  }
});
