// Canonical JSON: the one byte form that device signatures cover. Written
// independently of the desktop core so that the broker checks the app's bytes
// rather than trusting a shared implementation.
//
// Rules: strings and keys in Unicode NFC; object members sorted by the
// unsigned bytes of their UTF-8 keys (stable, so keys equal after
// normalisation keep their source order); no white space; only ", \ and the
// control characters escaped; integers in plain decimal.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export class CanonicalError extends Error {}

const SHORT_ESCAPES: Record<number, string> = {
  0x08: "\\b",
  0x09: "\\t",
  0x0a: "\\n",
  0x0c: "\\f",
  0x0d: "\\r",
  0x22: '\\"',
  0x5c: "\\\\",
};

function writeString(text: string, out: string[]): void {
  if (!text.isWellFormed()) throw new CanonicalError("string holds a lone surrogate");
  const nfc = text.normalize("NFC");
  let literal = '"';
  for (const ch of nfc) {
    const code = ch.codePointAt(0)!;
    const short = SHORT_ESCAPES[code];
    if (short !== undefined) literal += short;
    else if (code < 0x20) literal += "\\u" + code.toString(16).padStart(4, "0");
    else literal += ch;
  }
  out.push(literal + '"');
}

function writeNumber(value: number, out: string[]): void {
  if (!Number.isFinite(value)) throw new CanonicalError("number is not finite");
  if (Number.isInteger(value)) {
    if (!Number.isSafeInteger(value)) throw new CanonicalError("integer outside the exact range");
    // -0 is an integer in JS; the integer writer has no negative zero.
    out.push(value === 0 ? "0" : value.toString(10));
    return;
  }
  // Shortest text that reads back to the same double.
  out.push(JSON.stringify(value));
}

function write(value: Json, out: string[]): void {
  if (value === null) out.push("null");
  else if (value === true) out.push("true");
  else if (value === false) out.push("false");
  else if (typeof value === "number") writeNumber(value, out);
  else if (typeof value === "string") writeString(value, out);
  else if (Array.isArray(value)) {
    out.push("[");
    value.forEach((element, i) => {
      if (i > 0) out.push(",");
      write(element, out);
    });
    out.push("]");
  } else if (typeof value === "object") {
    const members = Object.keys(value).map((key) => {
      if (!key.isWellFormed()) throw new CanonicalError("key holds a lone surrogate");
      const nfc = key.normalize("NFC");
      return { nfc, bytes: Buffer.from(nfc, "utf8"), value: value[key]! };
    });
    // Array.prototype.sort is stable, which keeps the source order of keys
    // that only became equal through normalisation.
    members.sort((a, b) => Buffer.compare(a.bytes, b.bytes));
    out.push("{");
    members.forEach((member, i) => {
      if (i > 0) out.push(",");
      writeString(member.nfc, out);
      out.push(":");
      write(member.value, out);
    });
    out.push("}");
  } else {
    throw new CanonicalError(`not a JSON value: ${typeof value}`);
  }
}

/** The canonical UTF-8 bytes of a JSON value. Throws CanonicalError for values JSON cannot carry exactly. */
export function canonicalBytes(value: Json): Buffer {
  const out: string[] = [];
  write(value, out);
  return Buffer.from(out.join(""), "utf8");
}
