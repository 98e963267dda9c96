import { randomBytes } from 'node:crypto';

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

// Every integer of fifteen digits or fewer is exact in a double (10^15 < 2^53): only a longer one
// can need a BigInt, so a text without a run of sixteen digits is JSON.parse's to read alone.
const longDigitRun = /[0-9]{16}/;
const quote = 0x22;
const backslash = 0x5c;
const minus = 0x2d;
const zero = 0x30;
const isDigit = (byte) => byte >= zero && byte <= 0x39;
// The other characters a JSON number is written with: ".", "e", "E", "+", "-".
const inNumber = (byte) => byte === 0x2e || byte === 0x65 || byte === 0x45 || byte === 0x2b || byte === minus;
// The largest integer a double holds together with every integer below it, 2^53 - 1: sixteen
// digits, so a literal of sixteen digits is rounded when it is greater, and any longer one is.
const largestSafe = Buffer.from(String(Number.MAX_SAFE_INTEGER));

// The UTF-8 JSON text `bytes` copied into `out` with every integer literal outside strings that
// JSON.parse would round written as an array holding one string behind `opening` (a bracket, a
// quote and the mark), closed by `closing`: how many bytes it wrote and how many literals it marked.
// One pass over the bytes (no byte of a multi-byte character is a quote, a backslash or a digit).
function markRoundedIntegers(bytes, opening, closing, out) {
  const end = bytes.length;
  let at = 0;
  let written = 0;
  let marks = 0;
  while (at < end) {
    const byte = bytes[at];
    if (byte === quote) {
      out[written++] = byte;
      at += 1;
      while (at < end) {
        const inner = bytes[at++];
        out[written++] = inner;
        if (inner === quote) break;
        if (inner === backslash && at < end) out[written++] = bytes[at++];
      }
    } else if (isDigit(byte) || byte === minus) {
      const start = at;
      const first = byte === minus ? start + 1 : start;
      let integer = true;
      at += 1;
      while (at < end) {
        const next = bytes[at];
        if (inNumber(next)) integer = false;
        else if (!isDigit(next)) break;
        at += 1;
      }
      const digits = at - first;
      const rounded = integer && digits >= largestSafe.length && bytes[first] !== zero &&
        (digits > largestSafe.length || bytes.compare(largestSafe, 0, largestSafe.length, first, at) > 0);
      if (rounded) {
        for (let i = 0; i < opening.length; i += 1) out[written++] = opening[i];
        marks += 1;
      }
      for (let i = start; i < at; i += 1) out[written++] = bytes[i];
      if (rounded) for (let i = 0; i < closing.length; i += 1) out[written++] = closing[i];
    } else {
      out[written++] = byte;
      at += 1;
    }
  }
  return { written, marks };
}

// Reads JSON text as JSON.parse does (the same grammar, the last of duplicate keys kept), except
// that an integer JSON.parse would round comes back as a BigInt. Throws SyntaxError on bad input,
// on exactly the texts JSON.parse refuses. JSON.parse does the reading: an integer it would round
// is handed to it as an array holding one string behind a mark no string of the text can begin
// with, and the marked arrays of the value read become BigInts again. An array, not a bare string:
// a string would also be read where only a key may stand ({12345678901234567890:1} would become an
// object), where an array, like a number, stands only where a value may. So the marked text is
// JSON exactly when the text is (the bracket and quote around the literal delimit it as its
// neighbours in JSON must). The mark is a NUL, which only the escape \u0000 writes in JSON; a text
// holding that escape gets a NUL and a tag drawn afresh. The mark is written as an escape: a quote
// written for it that would close a string left open leaves a backslash outside any string, so
// text that was not JSON stays not JSON. Callers pass text decoded from UTF-8 (well-formed: the
// bytes route keeps it as it is).
export function parse(text) {
  if (!longDigitRun.test(text)) return JSON.parse(text);
  const mark = text.includes('\\u0000') ? `\u0000${randomBytes(16).toString('hex')}:` : '\u0000';
  const opening = Buffer.from('[' + JSON.stringify(mark).slice(0, -1));
  const closing = Buffer.from('"]');
  const bytes = Buffer.from(text, 'utf8');
  // A rounded literal and what separates it from the next take at least seventeen bytes.
  const out = Buffer.allocUnsafe(bytes.length + (Math.floor(bytes.length / 17) + 1) * (opening.length + closing.length));
  const { written, marks } = markRoundedIntegers(bytes, opening, closing, out);
  return marks === 0 ? JSON.parse(text) : unmark(JSON.parse(out.toString('utf8', 0, written)), mark, marks);
}

// The value read with its marked arrays (`marks` of them, fewer where a duplicate key replaced
// one) made BigInts again, walked without recursion (JSON.parse reads any depth) until the last is
// found.
function unmark(value, mark, marks) {
  const isMarked = (item) => Array.isArray(item) && item.length === 1 && typeof item[0] === 'string' &&
    item[0].charCodeAt(0) === 0 && item[0].startsWith(mark);
  const restored = (item) => BigInt(item[0].slice(mark.length));
  if (isMarked(value)) return restored(value);
  let left = marks;
  const pending = value !== null && typeof value === 'object' ? [value] : [];
  // JSON.parse makes every key an own data property, "__proto__" included, so this assigns it.
  const visit = (container, key) => {
    const item = container[key];
    if (isMarked(item)) {
      container[key] = restored(item);
      left -= 1;
    } else if (item !== null && typeof item === 'object') {
      pending.push(item);
    }
  };
  while (pending.length > 0 && left > 0) {
    const container = pending.pop();
    if (Array.isArray(container)) {
      for (let i = 0; i < container.length; i += 1) visit(container, i);
    } else {
      for (const key in container) visit(container, key);
    }
  }
  return value;
}

// An integer as the wire carries it: a safe JavaScript integer or a BigInt beyond that range.
export function isInteger(value) {
  return Number.isInteger(value) || typeof value === 'bigint';
}
