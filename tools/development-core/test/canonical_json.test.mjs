// The lossless reader reads what the straightforward reader below reads, on a table of texts that
// stress what it does apart from JSON.parse: integers of every length about 2^53, digit runs inside
// strings and beside other numbers, escapes, depth, and text that is not JSON.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { parse } from '../canonical_json.mjs';

// A reader that walks the grammar one token at a time, reading each integer literal itself: slow,
// and plainly right. Throws SyntaxError on bad input.
function referenceParse(text) {
  const whitespace = /[ \t\n\r]*/y;
  const numberText = /-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/y;
  const stringText = /"(?:[^"\\\u0000-\u001f]|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4})*"/y;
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
    if (c === '{' || c === '[') {
      at += 1;
      const object = c === '{';
      const result = object ? {} : [];
      skip();
      if (text[at] === (object ? '}' : ']')) { at += 1; return result; }
      for (;;) {
        skip();
        if (object) {
          const key = JSON.parse(match(stringText)[0]);
          skip();
          if (text[at] !== ':') fail();
          at += 1;
          Object.defineProperty(result, key, { value: value(), writable: true, enumerable: true, configurable: true });
        } else {
          result.push(value());
        }
        skip();
        if (text[at] === ',') { at += 1; continue; }
        if (text[at] === (object ? '}' : ']')) { at += 1; return result; }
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
    for (const [word, meaning] of [['true', true], ['false', false], ['null', null]]) {
      if (text.startsWith(word, at)) { at += word.length; return meaning; }
    }
    return fail();
  };
  const result = value();
  skip();
  if (at !== text.length) fail();
  return result;
}

const texts = [
  // Integers about 2^53 (9007199254740992), and of fifteen to twenty digits.
  '[9007199254740991, 9007199254740992, 9007199254740993, -9007199254740991, -9007199254740992, -9007199254740993]',
  '[999999999999999, 1000000000000000, 9999999999999999, 10000000000000000, 18446744073709551615, 18446744073709551616]',
  '[-18446744073709551615, 0, -0, 1, -1, 123456789012345678901234567890123456789]',
  '{"largest":18446744073709551615,"smallest":-9223372036854775808,"next":9007199254740993,"small":7}',
  // Long integers deep down, as keys, and the last of duplicate keys.
  '{"a":{"b":[[{"c":[18446744073709551615,{"d":-18446744073709551615}]}]]},"e":[[[]]],"f":{}}',
  '{"18446744073709551615":18446744073709551615,"1":2,"0":9007199254740993}',
  '{"a":18446744073709551615,"a":1,"b":1,"b":18446744073709551615}',
  '{"__proto__":18446744073709551615,"constructor":9007199254740993}',
  // Digits beside other numbers' characters: fractions, exponents, signs.
  '[12345678901234567890.5, 1.12345678901234567890, 12345678901234567890e0, 1e12345678901234567890]',
  '[12345678901234567890E-5, 1E+12345678901234567890, -0.000012345678901234567890, 1e-12345678901234567890]',
  // Digit runs inside strings, and strings with escapes on either side of them.
  '["12345678901234567890", "a\\"12345678901234567890", "\\\\", 12345678901234567890, "\\\\\\"18446744073709551615\\\\"]',
  '{"k\\u0022ey":"v\\\\\\"12345678901234567890\\"","n":-12345678901234567890,"s":"\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00"}',
  // A NUL in a string, as a long integer is marked inside the reader.
  '["\\u0000", "\\u000018446744073709551615", 18446744073709551615, "\\u0000\\u0000"]',
  '["\\\\u0000", 18446744073709551615]',
  // Text of other characters, white space and literals.
  ' \t\n\r{ "é" : [ true , false , null , 18446744073709551615 ] , "日本" : "語" } \n',
  '18446744073709551615', '-9007199254740993', '"18446744073709551615"', '9007199254740991', 'null',
  `[${Array(200).fill('18446744073709551615').join(',')}]`,
  `${'['.repeat(500)}18446744073709551615${']'.repeat(500)}`,
  // Not JSON: both readers refuse it.
  '[01234567890123456789]', '[-01234567890123456789]', '["open 12345678901234567890]', '["a" 12345678901234567890]',
  '[12345678901234567890 "a"]', '[+12345678901234567890]', '[12345678901234567890.]', '[.12345678901234567890]',
  '{"a":12345678901234567890,}', '[12345678901234567890', '12345678901234567890 1', '["\\x12345678901234567890"]',
  '["\u000112345678901234567890"]', 'nul', '', '{"a" 1}', '[1,]', '[0x1234567890123456789]', '[--12345678901234567890]',
  // Not JSON: a long integer, or anything else but a string, where a key stands. Among them, one in
  // an object a duplicate key throws away, and one beside a NUL escape (the mark drawn afresh).
  '{12345678901234567:1}', '{-12345678901234567890:1}', '{ 12345678901234567890 : 1 }', '[{12345678901234567890:1}]',
  '{"a":1,12345678901234567890:2}', '{"a":{12345678901234567890:1},"a":2}', '{"a":[{"b":{12345678901234567890:1}}]}',
  '{"\\u0000":1,12345678901234567890:2}', '{12345678901234567890}', '{"a":1,12345678901234567890}',
  '{1:2}', '{true:1}', '{null:1}', '{[]:1}', '{{}:1}', '{12345678901234567890.5:1}', '{1e12345678901234567890:1}',
  '{"a":12345678901234567890:1}', '[12345678901234567890:1]', '{"a":"b":12345678901234567890}',
  '12345678901234567890:1', '[12345678901234567890]]', '[[12345678901234567890]', '[12345678901234567890}',
];

// The outcome of reading `text`: the value with its key order, or that it was refused.
function outcome(read, text) {
  try {
    const value = read(text);
    return { value, keyOrder: JSON.stringify(value, (key, item) => (typeof item === 'bigint' ? `${item}n` : item)) };
  } catch (error) {
    assert.ok(error instanceof SyntaxError, `${error.name} for ${text.slice(0, 60)}`);
    return { refused: true };
  }
}

test('the lossless reader reads every text as the reference reader does', () => {
  for (const text of texts) {
    assert.deepStrictEqual(outcome(parse, text), outcome(referenceParse, text), text.slice(0, 120));
  }
});

test('the lossless reader refuses exactly the texts JSON.parse refuses', () => {
  const refuses = (read, text) => {
    try {
      read(text);
      return false;
    } catch (error) {
      assert.ok(error instanceof SyntaxError, `${error.name} for ${text.slice(0, 60)}`);
      return true;
    }
  };
  for (const text of texts) assert.equal(refuses(parse, text), refuses(JSON.parse, text), text.slice(0, 120));
});

test('an integer beyond 2^53 comes back with every digit', () => {
  assert.deepStrictEqual(parse('{"n":[18446744073709551615,-9007199254740993,9007199254740991]}'),
    { n: [18446744073709551615n, -9007199254740993n, 9007199254740991] });
});
