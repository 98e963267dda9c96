// The run command's steps in its user's world, as the run command starts them (a program, its
// exit status the one thing root acts on): the pin status's state as one of the fixed statuses,
// whatever else the answer holds; the configuration followed to the asked core only where nothing
// is enrolled, its other core named on a line of its own; a control token that is no small regular
// file refused by name, never waited on.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const steps = join(dirname(fileURLToPath(import.meta.url)), '..', 'run-steps.mjs');
const run = (args, input = '') => spawnSync(process.execPath, [steps, ...args], { input, encoding: 'utf8', timeout: 20000 });

test('the pin status maps to the custody statuses', () => {
  const table = [
    ['{"authorized":true,"state":"not_enrolled"}', 40],
    ['{"authorized":true,"state":"setup_pending","expires_at":"2026-12-18T07:00:00Z"}', 41],
    ['{"authorized":true,"state":"setup_interrupted"}', 41],
    ['{"authorized":true,"state":"active"}', 42],
    ['an earlier line\n{"authorized":true,"state":"custody_unavailable"}', 43],
    ['{"authorized":true,"state":"unavailable"}', 44],
    ['{"authorized":true,"state":"active"}\nactive, a line appended', 44],
    ['', 44],
  ];
  for (const [answer, status] of table) assert.equal(run(['custody'], answer).status, status, answer);
});

test('the configuration follows the asked core only where nothing is enrolled', () => {
  const directory = mkdtempSync(join(tmpdir(), 'run-steps-'));
  try {
    const config = join(directory, 'requester-actuator.json');
    const asked = 'http://127.0.0.1:8443';
    const other = 'http://127.0.0.1:9\n----- a line of its own -----';
    const table = [
      [{ base_url: asked }, '{"state":"active"}', 0, asked],
      [{ base_url: other, hosted_tenant_id: 't', seeded_machine_id: 'm' }, '{"state":"not_enrolled"}', 30, asked],
      [{ base_url: other }, '{"state":"setup_pending"}', 31, other],
      [{ base_url: other }, '{"state":"active"}', 32, other],
    ];
    for (const [written, pinStatus, status, named] of table) {
      writeFileSync(config, `${JSON.stringify(written)}\n`);
      const result = run(['follow', config, asked], pinStatus);
      assert.equal(result.status, status, pinStatus);
      const now = JSON.parse(readFileSync(config, 'utf8'));
      assert.equal(now.base_url, named);
      if (status === 30) {
        assert.equal(now.hosted_tenant_id, undefined);
        assert.equal(now.seeded_machine_id, 'm');
      }
      if (status !== 0) assert.ok(result.stdout.endsWith(`\n${other}\n`), result.stdout);
    }
    writeFileSync(config, `${JSON.stringify({ base_url: asked })}\nappended\n`);
    assert.equal(run(['follow', config, asked], '{"state":"active"}').status, 1);
  } finally {
    rmSync(directory, { recursive: true, force: true });
  }
});

test('a control token that is no small regular file is refused by name at once', () => {
  const directory = mkdtempSync(join(tmpdir(), 'run-steps-'));
  try {
    const state = join(directory, 'state');
    mkdirSync(state);
    const token = join(state, 'control-token');
    execFileSync('mkfifo', [token]);
    const fifo = run(['approve', state, 'http://127.0.0.1:9', 'profile', 'actor']);
    assert.equal(fifo.status, 1);
    assert.match(fifo.stderr, /control-token is a FIFO, not a regular file/);
    rmSync(token);
    writeFileSync(token, 'f'.repeat(5000));
    const large = run(['approve', state, 'http://127.0.0.1:9', 'profile', 'actor']);
    assert.equal(large.status, 1);
    assert.match(large.stderr, /control-token holds 5000 bytes, more than the 4096/);
  } finally {
    rmSync(directory, { recursive: true, force: true });
  }
});
