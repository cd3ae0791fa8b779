// TOTP against the RFC 6238 vectors, and the strict byte-text decoders.
import assert from "node:assert/strict";
import { test } from "node:test";
import { base32Decode, base32Encode, decodeB64url, matchTotp, totpAt } from "../src/crypto.js";

test("TOTP matches the RFC 6238 SHA-1 vectors (last six digits)", () => {
  const secret = Buffer.from("12345678901234567890", "ascii");
  const vectors: [number, string][] = [
    [59, "287082"],
    [1111111109, "081804"],
    [1111111111, "050471"],
    [1234567890, "005924"],
    [2000000000, "279037"],
    [20000000000, "353130"],
  ];
  for (const [time, code] of vectors) assert.equal(totpAt(secret, time), code, String(time));
});

test("TOTP accepts one step of drift and tells which step matched", () => {
  const b32 = base32Encode(Buffer.from("12345678901234567890", "ascii"));
  assert.equal(b32, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  const step = Math.floor(1111111109 / 30);
  assert.equal(matchTotp(b32, "081804", 1111111109), step);
  assert.equal(matchTotp(b32, "081804", 1111111109 + 30), step);
  assert.equal(matchTotp(b32, "081804", 1111111109 + 60), undefined);
  for (const bad of ["81804", "0818040", "08180a", ""]) assert.equal(matchTotp(b32, bad, 1111111109), undefined, bad);
});

test("base32 round trip", () => {
  for (const length of [0, 1, 4, 5, 20]) {
    const bytes = Buffer.from(Array.from({ length }, (_, i) => (i * 37 + 11) & 0xff));
    assert.deepEqual(base32Decode(base32Encode(bytes)), bytes, String(length));
  }
});

test("base64url decoding is strict", () => {
  const cases: [string, number[] | undefined][] = [
    ["AQID", [1, 2, 3]],
    ["AQI", [1, 2]],
    ["", []],
    ["AQI=", undefined], // padding
    ["AQ+/", undefined], // standard alphabet
    ["AQJ", undefined], // stray trailing bits
    ["A", undefined], // impossible length
    ["AQ ID", undefined],
  ];
  for (const [input, expected] of cases) {
    const decoded = decodeB64url(input);
    assert.deepEqual(decoded === undefined ? undefined : [...decoded], expected, JSON.stringify(input));
  }
});
