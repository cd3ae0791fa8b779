// Byte-exact canonical forms, and the signed documents rebuilt from bodies.
import assert from "node:assert/strict";
import { test } from "node:test";
import { Broker } from "../src/broker.js";
import { CanonicalError, type Json, canonicalBytes } from "../src/canonical.js";

const text = (value: Json) => canonicalBytes(value).toString("utf8");

test("canonical form of values", () => {
  const cases: [string, Json, string][] = [
    ["keys in byte order", { b: 1, a: 2, ab: 3 }, '{"a":2,"ab":3,"b":1}'],
    [
      "nested objects sorted",
      { z: { y: 1, x: [{ d: 1, c: 2 }] }, a: null },
      '{"a":null,"z":{"x":[{"c":2,"d":1}],"y":1}}',
    ],
    ["arrays keep order", [3, 1, 2], "[3,1,2]"],
    ["empty containers", { a: [], b: {} }, '{"a":[],"b":{}}'],
    ["integers", [2, -7, 0, -0, 1700000900], "[2,-7,0,0,1700000900]"],
    ["shortest float", [0.5, 1.1], "[0.5,1.1]"],
    ["literals", [true, false, null], "[true,false,null]"],
    ["short escapes", 'q"b\\\b\f\n\r\t', '"q\\"b\\\\\\b\\f\\n\\r\\t"'],
    ["other controls as \\u", "\u0001\u001f", '"\\u0001\\u001f"'],
    ["slash and DEL raw", "/\u007f", '"/\u007f"'],
    ["non-ASCII raw", "é✓😀", '"é✓😀"'],
    ["NFC strings", "e\u0301", '"\u00e9"'],
    ["NFC keys", { "e\u0301": 1 }, '{"\u00e9":1}'],
    // U+E000 sorts before U+10000 in UTF-8 bytes (EE.. < F0..), the reverse of UTF-16 code units.
    ["UTF-8 key order", { "\u{10000}": 1, "\uE000": 2 }, '{"\uE000":2,"\u{10000}":1}'],
    ["prefix first", { aa: 1, a: 2 }, '{"a":2,"aa":1}'],
  ];
  for (const [what, value, expected] of cases) assert.equal(text(value), expected, what);
});

test("keys equal after normalisation keep their source order", () => {
  const composed = "\u00e9";
  const decomposed = "e\u0301";
  assert.equal(text({ [decomposed]: 1, [composed]: 2 }), '{"é":1,"é":2}');
  assert.equal(text({ [composed]: 2, [decomposed]: 1 }), '{"é":2,"é":1}');
});

test("values that have no exact canonical form are refused", () => {
  for (const value of ["\ud800", { "\udc00": 1 }, 2 ** 53, Number.NaN] as Json[]) {
    assert.throws(() => canonicalBytes(value), CanonicalError);
  }
});

test("the verdict document is rebuilt from the body with reason null when absent", () => {
  const body = {
    schema_version: 2,
    verdict_id: "vrd_r-1",
    request_id: "r-1",
    decision: "approved",
    device_id: "dev_1",
    profile_id: "default",
    host_instance: "h1",
    nonce: "n1",
    payload_hash: "ph",
    decided_at: "2024-02-29T23:59:59.000Z",
    signature: "sig",
    signature_alg: "ES256",
  };
  const expected =
    '{"decided_at":"2024-02-29T23:59:59.000Z","decision":"approved","device_id":"dev_1","host_instance":"h1",' +
    '"nonce":"n1","payload_hash":"ph","profile_id":"default","reason":null,"request_id":"r-1","schema_version":2,' +
    '"verdict_id":"vrd_r-1"}';
  assert.equal(text(Broker.verdictDocument(body)), expected);
  assert.equal(
    text(Broker.verdictDocument({ ...body, reason: "ok" })),
    expected.replace('"reason":null', '"reason":"ok"'),
  );
});

test("the grant document puts the profile into the scope", () => {
  const body = {
    created_at: "2023-11-14T22:13:20.000Z",
    device_id: "dev_1",
    expires_at: 1700000900,
    grant_id: "grt_dev_1_1700000000",
    host_instance: "h1",
    max_calls: 10,
    profile_id: "default",
    scope: { plugin: "files", target_prefix: "*" },
    tools: ["files:write"],
  };
  assert.equal(
    text(Broker.grantDocument(body, body.scope)),
    '{"created_at":"2023-11-14T22:13:20.000Z","device_id":"dev_1","expires_at":1700000900,' +
      '"grant_id":"grt_dev_1_1700000000","host_instance":"h1","max_calls":10,"profile_id":"default",' +
      '"scope":{"plugin":"files","profile_id":"default","target_prefix":"*"},"tools":["files:write"]}',
  );
});
