// Cryptographic helpers, all on node:crypto: strict base64url, ES256 checks
// against a device's SubjectPublicKeyInfo, PKCE, password hashing, TOTP.
import {
  KeyObject,
  createHash,
  createHmac,
  createPublicKey,
  randomBytes,
  scryptSync,
  timingSafeEqual,
  verify,
} from "node:crypto";

const B64URL = /^[A-Za-z0-9_-]*$/;

/** Decodes unpadded base64url, refusing padding, foreign characters and non-canonical tails. */
export function decodeB64url(text: string): Buffer | undefined {
  if (!B64URL.test(text) || text.length % 4 === 1) return undefined;
  const bytes = Buffer.from(text, "base64url");
  // Node ignores stray trailing bits; a re-encoding that differs means the text was not canonical.
  return bytes.toString("base64url") === text ? bytes : undefined;
}

export function encodeB64url(bytes: Uint8Array): string {
  return Buffer.from(bytes).toString("base64url");
}

export function randomToken(prefix: string, bytes = 32): string {
  return prefix + randomBytes(bytes).toString("base64url");
}

export function sha256(data: string | Uint8Array): Buffer {
  return createHash("sha256").update(data).digest();
}

export function sha256B64url(data: string | Uint8Array): string {
  return sha256(data).toString("base64url");
}

/** Constant-time comparison of two texts (different lengths compare unequal). */
export function safeEqual(a: string, b: string): boolean {
  const x = Buffer.from(a, "utf8");
  const y = Buffer.from(b, "utf8");
  return x.length === y.length && timingSafeEqual(x, y);
}

/** Imports a base64url SubjectPublicKeyInfo and accepts only an EC key on P-256. */
export function importP256Spki(spkiB64: string): KeyObject | string {
  const der = decodeB64url(spkiB64);
  if (!der || der.length === 0) return "public_key_spki_b64 is not base64url";
  let key: KeyObject;
  try {
    key = createPublicKey({ key: der, format: "der", type: "spki" });
  } catch {
    return "public_key_spki_b64 is not a SubjectPublicKeyInfo";
  }
  if (key.asymmetricKeyType !== "ec" || key.asymmetricKeyDetails?.namedCurve !== "prime256v1") {
    return "public key must be an EC key on P-256";
  }
  return key;
}

/** Verifies an ES256 signature given as base64url of r||s (64 bytes) over the message. */
export function verifyEs256(key: KeyObject, message: Uint8Array, signatureB64: string): boolean {
  const signature = decodeB64url(signatureB64);
  if (!signature || signature.length !== 64) return false;
  try {
    return verify("sha256", message, { key, dsaEncoding: "ieee-p1363" }, signature);
  } catch {
    return false;
  }
}

/** RFC 7636 S256: base64url(SHA-256(ASCII verifier)). */
export function s256(verifier: string): string {
  return sha256B64url(Buffer.from(verifier, "ascii"));
}

// ---- Passwords -------------------------------------------------------------

const SCRYPT = { N: 16384, r: 8, p: 1 };

export function hashPassword(password: string): string {
  const salt = randomBytes(16);
  const hash = scryptSync(password, salt, 32, SCRYPT);
  return `scrypt$${salt.toString("base64url")}$${hash.toString("base64url")}`;
}

export function checkPassword(password: string, stored: string): boolean {
  const [scheme, saltText, hashText] = stored.split("$");
  if (scheme !== "scrypt" || !saltText || !hashText) return false;
  const expected = Buffer.from(hashText, "base64url");
  const actual = scryptSync(password, Buffer.from(saltText, "base64url"), expected.length, SCRYPT);
  return timingSafeEqual(actual, expected);
}

// ---- TOTP (RFC 6238 over RFC 4226, HMAC-SHA-1, 6 digits, 30 s) -------------

const BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

export function base32Encode(bytes: Uint8Array): string {
  let bits = 0;
  let value = 0;
  let out = "";
  for (const byte of bytes) {
    value = ((value << 8) | byte) & 0xffff;
    bits += 8;
    while (bits >= 5) {
      out += BASE32[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += BASE32[(value << (5 - bits)) & 31];
  return out;
}

export function base32Decode(text: string): Buffer {
  const clean = text.toUpperCase().replace(/[\s=]/g, "");
  let bits = 0;
  let value = 0;
  const out: number[] = [];
  for (const ch of clean) {
    const index = BASE32.indexOf(ch);
    if (index < 0) throw new Error("invalid base32");
    value = ((value << 5) | index) & 0xffff;
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

export const TOTP_PERIOD_SECONDS = 30;

export function hotp(secret: Uint8Array, counter: number): string {
  const message = Buffer.alloc(8);
  message.writeBigUInt64BE(BigInt(counter));
  const mac = createHmac("sha1", secret).update(message).digest();
  const offset = mac[mac.length - 1]! & 0x0f;
  const binary = mac.readUInt32BE(offset) & 0x7fffffff;
  return (binary % 1_000_000).toString().padStart(6, "0");
}

export function totpAt(secret: Uint8Array, unixSeconds: number): string {
  return hotp(secret, Math.floor(unixSeconds / TOTP_PERIOD_SECONDS));
}

/**
 * Checks a TOTP code against the steps around now (one step of drift either
 * way) and returns the matching step, so that the caller can refuse a code
 * from a step it has already accepted.
 */
export function matchTotp(secretB32: string, code: string, unixSeconds: number): number | undefined {
  if (!/^\d{6}$/.test(code)) return undefined;
  const secret = base32Decode(secretB32);
  const step = Math.floor(unixSeconds / TOTP_PERIOD_SECONDS);
  for (const candidate of [step - 1, step, step + 1]) {
    if (candidate >= 0 && safeEqual(hotp(secret, candidate), code)) return candidate;
  }
  return undefined;
}
