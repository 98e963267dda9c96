// The run command's steps in its user's world, started by its orchestrator as that user
// (scripts/lib/orchestrator.bash): what the user's processes wrote (the development core's
// control token and answers, the enrollment's result, the configuration, the pin status) is read
// here, and the orchestrator learns how a step ended from its exit status alone, one of the fixed
// statuses below. What a step says goes to its standard output and error.
//   node run-steps.mjs prepare STATE-DIR URL ITEM FIELD ACTOR
//       waits for the control token the core makes at its start, approves the agents and browser
//       companions that ask to connect, and gives the vault the item ITEM (field FIELD) unless it
//       holds it
//   node run-steps.mjs enroll STATE-DIR URL ADMINISTRATOR CONTROLLER CONFIG
//       asks the core for an administrator's setup, runs ADMINISTRATOR (which enrolls this machine
//       through CONTROLLER) with it, and writes CONFIG naming the core and the machine
//   node run-steps.mjs approve STATE-DIR URL PROFILE ACTOR
//       has the core approve the agent profile PROFILE for this machine
//   node run-steps.mjs follow CONFIG URL
//       whether CONFIG names the core URL; where it names another and nothing is enrolled (the pin
//       status on standard input), it is made to name URL
//   node run-steps.mjs custody
//       the pin status on standard input, as one of the custody statuses
import { spawn } from 'node:child_process';
import { closeSync, constants, fstatSync, openSync, readFileSync, readSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

// The exit statuses, the run command's vocabulary (scripts/lib/orchestrator.bash names each).
const status = {
  done: 0,
  failed: 1,
  usage: 2,
  noToken: 10,
  enrollmentFailed: 20,
  unknownMachine: 21,
  namesAnotherNotEnrolled: 30,
  namesAnotherSetupCutOff: 31,
  namesAnotherEnrolled: 32,
  notEnrolled: 40,
  setupHeld: 41,
  active: 42,
  unavailable: 43,
  otherCustody: 44,
};
// How long the core has to make its control token: it writes it first thing at its start.
const tokenWaitMilliseconds = 30000;
const tokenLookMilliseconds = 50;
// The most read of the control token: a line of hex.
const tokenBytes = 4096;
// How long one control request may take: the core answers from its state directory at once; the
// rest allows for a machine under heavy load.
const requestMilliseconds = 30000;

class StepFailed extends Error {
  constructor(message, code = status.failed) {
    super(message);
    this.code = code;
  }
}

function readStdin() {
  try {
    return readFileSync(0, 'utf8');
  } catch {
    return '';
  }
}

// A small regular file's text, or undefined where there is none; anything else (a FIFO, a device,
// a file larger than the bound) is refused by name, never waited on.
function readSmallFile(path) {
  let descriptor;
  try {
    descriptor = openSync(path, constants.O_RDONLY | constants.O_NONBLOCK);
  } catch (error) {
    if (error.code === 'ENOENT') return undefined;
    throw new StepFailed(`${path}: ${error.message}`);
  }
  try {
    const found = fstatSync(descriptor);
    if (found.isFIFO()) throw new StepFailed(`${path} is a FIFO, not a regular file`);
    if (found.isCharacterDevice()) throw new StepFailed(`${path} is a character device, not a regular file`);
    if (!found.isFile()) throw new StepFailed(`${path} is not a regular file`);
    if (found.size > tokenBytes) {
      throw new StepFailed(`${path} holds ${found.size} bytes, more than the ${tokenBytes} this step reads of it`);
    }
    const buffer = Buffer.alloc(tokenBytes);
    return buffer.subarray(0, readSync(descriptor, buffer, 0, tokenBytes, 0)).toString('utf8');
  } finally {
    closeSync(descriptor);
  }
}

async function controlToken(stateDir) {
  const deadline = Date.now() + tokenWaitMilliseconds;
  for (;;) {
    const token = readSmallFile(join(stateDir, 'control-token'));
    if (token) return token.trim();
    if (Date.now() >= deadline) {
      throw new StepFailed(`the development core made no control token within ${tokenWaitMilliseconds / 1000} s`, status.noToken);
    }
    await sleep(tokenLookMilliseconds);
  }
}

// One request to the core's control routes; its answer as an object, or a failure naming it.
async function control(url, token, method, path, body) {
  let answer;
  try {
    answer = await fetch(url + path, {
      method,
      headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(requestMilliseconds),
    });
  } catch (error) {
    throw new StepFailed(`${method} ${url}${path}: no answer (${error.cause?.code ?? error.name})`);
  }
  const text = await answer.text();
  if (!answer.ok) throw new StepFailed(`${method} ${url}${path}: ${answer.status}: ${text}`);
  try {
    return text ? JSON.parse(text) : {};
  } catch {
    throw new StepFailed(`${method} ${url}${path}: an answer that is no JSON: ${text}`);
  }
}

async function prepare([stateDir, url, item, field, actor]) {
  const token = await controlToken(stateDir);
  await control(url, token, 'POST', '/_dev/pairing', {
    decision: 'approve',
    vault_id: 'vault_development',
    local_channel_actor_id: actor,
  });
  await control(url, token, 'POST', '/_dev/browser/approval', { approve: true });
  const items = await control(url, token, 'GET', '/_dev/vault/items');
  if (!JSON.stringify(items).includes(JSON.stringify(item))) {
    const { randomBytes } = await import('node:crypto');
    await control(url, token, 'POST', '/_dev/vault/items', {
      item_id: item,
      field_name: field,
      title: 'Demo API token',
      value: `demo-${randomBytes(12).toString('hex')}`,
    });
  }
}

// The administrator's output, its error lines passed on as they come.
function runAdministrator(administrator, controller, request) {
  return new Promise((resolve) => {
    const child = spawn(administrator, [controller], { stdio: ['pipe', 'pipe', 'inherit'] });
    let output = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      output += chunk;
    });
    child.on('error', (error) => resolve({ code: -1, output: error.message }));
    child.on('close', (code, signal) => resolve({ code: code ?? 128, signal, output }));
    child.stdin.end(request);
  });
}

async function enroll([stateDir, url, administrator, controller, config]) {
  const token = await controlToken(stateDir);
  const setup = await control(url, token, 'POST', '/_dev/administrator/setup', { core_base_url: url });
  if (setup.request === null || typeof setup.request !== 'object') {
    throw new StepFailed('the core gave no setup request', status.enrollmentFailed);
  }
  const ran = await runAdministrator(administrator, controller, JSON.stringify(setup.request));
  if (ran.code !== 0) {
    throw new StepFailed(`the administrator's enrollment ended ${ran.signal ? `by ${ran.signal}` : `with status ${ran.code}`}`, status.enrollmentFailed);
  }
  let machine;
  let tenant;
  try {
    machine = JSON.parse(ran.output).machine_seed?.machine_seed_id;
    tenant = setup.request.hosted_tenant_id;
  } catch {
    throw new StepFailed(`the administrator's answer is no JSON: ${ran.output}`, status.enrollmentFailed);
  }
  if (typeof machine !== 'string') throw new StepFailed('the administrator named no machine', status.enrollmentFailed);
  writeFileSync(`${config}.new`, `${JSON.stringify({ base_url: url, hosted_tenant_id: tenant, seeded_machine_id: machine })}\n`);
  renameSync(`${config}.new`, config);
  console.log(`enrolled as ${machine}`);
}

async function approve([stateDir, url, profile, actor]) {
  const token = await controlToken(stateDir);
  try {
    await control(url, token, 'POST', '/_dev/approved-profiles', {
      client_profile_id: profile,
      local_channel_actor_id: actor,
    });
  } catch (error) {
    throw new StepFailed(error.message, status.unknownMachine);
  }
}

// The pin status's state, or undefined.
function custodyState(pinStatus) {
  const last = pinStatus.trim().split('\n').at(-1) ?? '';
  try {
    return JSON.parse(last).state;
  } catch {
    return undefined;
  }
}

function custody() {
  switch (custodyState(readStdin())) {
    case 'not_enrolled':
      return status.notEnrolled;
    case 'setup_pending':
    case 'setup_interrupted':
      return status.setupHeld;
    case 'active':
      return status.active;
    case 'custody_unavailable':
      return status.unavailable;
    default:
      return status.otherCustody;
  }
}

function follow([config, url]) {
  const pinStatus = readStdin();
  let text;
  let named;
  try {
    text = readFileSync(config, 'utf8');
    named = JSON.parse(text);
  } catch (error) {
    throw new StepFailed(`the configuration ${config} cannot be read: ${error.message}`);
  }
  if (named === null || typeof named !== 'object') throw new StepFailed(`the configuration ${config} holds no object`);
  const base = String(named.base_url ?? '');
  if (base === url) return status.done;
  const state = custodyState(pinStatus);
  if (state === 'not_enrolled') {
    // Nothing is enrolled under the core it names: it names the asked one instead, for the same
    // machine; the tenant was the other core's.
    delete named.hosted_tenant_id;
    writeFileSync(`${config}.new`, `${JSON.stringify({ ...named, base_url: url })}\n`);
    renameSync(`${config}.new`, config);
    console.log(`configuration ${config} named the core that follows`);
    console.log(base);
    return status.namesAnotherNotEnrolled;
  }
  console.log(`the core the configuration ${config} names:`);
  console.log(base);
  return state === 'setup_pending' || state === 'setup_interrupted' ? status.namesAnotherSetupCutOff : status.namesAnotherEnrolled;
}

const steps = { prepare, enroll, approve, follow, custody };
const [mode, ...rest] = process.argv.slice(2);
if (!(mode in steps)) {
  console.error('usage: node run-steps.mjs prepare|enroll|approve|follow|custody ARGUMENT...');
  process.exit(status.usage);
}
try {
  process.exitCode = (await steps[mode](rest)) ?? status.done;
} catch (error) {
  console.error(error instanceof StepFailed ? error.message : String(error?.stack ?? error));
  process.exitCode = error instanceof StepFailed ? error.code : status.failed;
}
