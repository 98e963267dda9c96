// JSON as the independent side reads and writes it, losing no integer: an integer beyond what a
// double holds exactly (2^53) is read as a BigInt and written again digit for digit, so canonical
// bytes rebuilt from a received body or proof are the bytes the sender signed. Canonical JSON:
// sorted keys in code-point order, compact, "/" as it is. The interop checks test it against the
// shared vectors (tests/interop/check_kit.mjs takes it from here).

export function compareCodePoints(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

function write(value, sorted) {
  if (typeof value === 'bigint') return value.toString();
  if (value === null || typeof value !== 'object') {
    if (typeof value === 'number' && !Number.isFinite(value)) throw new Error('not finite');
    return JSON.stringify(value);
  }
  if (typeof value.toJSON === 'function') return write(value.toJSON(), sorted);
  if (Array.isArray(value)) return '[' + value.map((item) => write(item === undefined ? null : item, sorted)).join(',') + ']';
  const keys = Object.keys(value).filter((key) => value[key] !== undefined && typeof value[key] !== 'function');
  if (sorted) keys.sort(compareCodePoints);
  return '{' + keys.map((k) => JSON.stringify(k) + ':' + write(value[k], sorted)).join(',') + '}';
}

export function canonical(value) {
  return write(value, true);
}

// Compact JSON in the value's own key order, as JSON.stringify writes it, BigInts as their digits.
export function stringify(value) {
  return write(value, false);
}

const whitespace = /[ \t\n\r]*/y;
const numberText = /-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/y;
const stringText = /"(?:[^"\\\u0000-\u001f]|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4})*"/y;
const literals = [['true', true], ['false', false], ['null', null]];

// Reads JSON text as JSON.parse does (the same grammar, the last of duplicate keys kept), except
// that an integer JSON.parse would round comes back as a BigInt. Throws SyntaxError on bad input.
export function parse(text) {
  let at = 0;
  const fail = () => { throw new SyntaxError(`JSON is malformed at ${at}`); };
  const skip = () => {
    whitespace.lastIndex = at;
    whitespace.exec(text);
    at = whitespace.lastIndex;
  };
  const match = (pattern) => {
    pattern.lastIndex = at;
    const found = pattern.exec(text);
    if (!found) fail();
    at = pattern.lastIndex;
    return found;
  };
  const value = () => {
    skip();
    const c = text[at];
    if (c === '{') {
      at += 1;
      const object = {};
      skip();
      if (text[at] === '}') { at += 1; return object; }
      for (;;) {
        skip();
        const key = JSON.parse(match(stringText)[0]);
        skip();
        if (text[at] !== ':') fail();
        at += 1;
        // An own property even for "__proto__", as JSON.parse makes it.
        Object.defineProperty(object, key, { value: value(), writable: true, enumerable: true, configurable: true });
        skip();
        if (text[at] === ',') { at += 1; continue; }
        if (text[at] === '}') { at += 1; return object; }
        fail();
      }
    }
    if (c === '[') {
      at += 1;
      const list = [];
      skip();
      if (text[at] === ']') { at += 1; return list; }
      for (;;) {
        list.push(value());
        skip();
        if (text[at] === ',') { at += 1; continue; }
        if (text[at] === ']') { at += 1; return list; }
        fail();
      }
    }
    if (c === '"') return JSON.parse(match(stringText)[0]);
    if (c === '-' || (c >= '0' && c <= '9')) {
      const found = match(numberText);
      const number = Number(found[0]);
      const integer = found[1] === undefined && found[2] === undefined;
      return integer && !Number.isSafeInteger(number) ? BigInt(found[0]) : number;
    }
    for (const [word, meaning] of literals) {
      if (text.startsWith(word, at)) { at += word.length; return meaning; }
    }
    return fail();
  };
  const result = value();
  skip();
  if (at !== text.length) fail();
  return result;
}

// An integer as the wire carries it: a safe JavaScript integer or a BigInt beyond that range.
export function isInteger(value) {
  return Number.isInteger(value) || typeof value === 'bigint';
}
