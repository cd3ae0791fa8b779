import type { Json } from "./canonical.js";

/** A refusal with its HTTP status; the HTTP layer writes it as a JSON error body. */
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    readonly extra: { [key: string]: Json } = {},
  ) {
    super(message);
  }

  body(): { [key: string]: Json } {
    return { error: this.code, message: this.message, ...this.extra };
  }
}

export const badRequest = (code: string, message: string) => new ApiError(400, code, message);
export const notFound = (what: string) => new ApiError(404, "not_found", `${what} not found`);

type Obj = { [key: string]: Json };

export function asObject(value: Json | undefined, what: string): Obj {
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    throw badRequest("invalid_request", `${what} must be a JSON object`);
  }
  return value;
}

export function requireString(body: Obj, key: string, options: { nonEmpty?: boolean } = {}): string {
  const value = body[key];
  if (typeof value !== "string") throw badRequest("invalid_request", `${key} must be a string`);
  if (options.nonEmpty && value.trim() === "") throw badRequest("invalid_request", `${key} must not be empty`);
  return value;
}

export function optionalString(body: Obj, key: string): string | undefined {
  const value = body[key];
  if (value === undefined || value === null) return undefined;
  if (typeof value !== "string") throw badRequest("invalid_request", `${key} must be a string`);
  return value;
}

export function requireInteger(body: Obj, key: string): number {
  const value = body[key];
  if (typeof value !== "number" || !Number.isSafeInteger(value)) {
    throw badRequest("invalid_request", `${key} must be an integer`);
  }
  return value;
}
