// The shape of one HTTP exchange as route handlers see it, and the JSON answer writer.
import type { IncomingMessage, ServerResponse } from "node:http";
import type { Json } from "./canonical.js";

export interface Exchange {
  req: IncomingMessage;
  res: ServerResponse;
  url: URL;
  params: string[];
  body(): Promise<Buffer>;
  json(): Promise<Json>;
  bearer(): string | undefined;
}

export function sendJson(res: ServerResponse, status: number, body: Json, headers: Record<string, string> = {}): void {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    "content-type": "application/json; charset=utf-8",
    "cache-control": "no-store",
    "content-length": Buffer.byteLength(text),
    ...headers,
  });
  res.end(text);
}
