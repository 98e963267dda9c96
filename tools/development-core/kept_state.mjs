// What the development core keeps across its restarts in its state directory, one JSON file per
// name (0600): the signer device's key, the vault key and items, the enrolled machine, the
// registrations accepted lately. A machine enrolled once stays enrolled when the core is started
// again over the same directory, as it does with the real core. Tests start each core over a fresh
// directory (a test of a restart, the same one again), so nothing carries between them.
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { parse, stringify } from './canonical_json.mjs';

export function keptState(stateDir) {
  const path = (name) => join(stateDir, `${name}.json`);
  return {
    load(name) {
      return existsSync(path(name)) ? parse(readFileSync(path(name), 'utf8')) : null;
    },
    // Written whole, then renamed, so a core stopped meanwhile leaves the earlier file.
    save(name, value) {
      writeFileSync(`${path(name)}.new`, stringify(value), { mode: 0o600 });
      renameSync(`${path(name)}.new`, path(name));
    },
  };
}
