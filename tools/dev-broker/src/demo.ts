// The demo plug-ins and the MCP tools they offer. Nothing here touches the
// machine: an allowed call only answers with a description of what it would do.
import type { Json } from "./canonical.js";

export interface DemoPlugin {
  id: string;
  name: string;
  description: string;
  /** Credential names the plug-in needs before it counts as configured (none: always configured). */
  credential_fields: string[];
}

export interface DemoTool {
  name: string;
  plugin: string;
  action: string;
  description: string;
  risk_class: string;
  risk_label: string;
  inputSchema: { [key: string]: Json };
  summary(args: Record<string, Json>): string;
  target(args: Record<string, Json>): string;
  result(args: Record<string, Json>): string;
}

export const DEMO_PLUGINS: DemoPlugin[] = [
  { id: "files", name: "Files", description: "Read and write files in the demo workspace", credential_fields: [] },
  {
    id: "mail",
    name: "Mail",
    description: "Send e-mail through the team's mail relay",
    credential_fields: ["smtp_user", "smtp_password"],
  },
  {
    id: "calendar",
    name: "Calendar",
    description: "Create events in the shared calendar",
    credential_fields: ["api_key"],
  },
];

function text(value: Json | undefined, fallback = ""): string {
  return typeof value === "string" ? value : fallback;
}

function stringProps(...names: string[]): { [key: string]: Json } {
  const properties: { [key: string]: Json } = {};
  for (const name of names) properties[name] = { type: "string" };
  return properties;
}

export const DEMO_TOOLS: DemoTool[] = [
  {
    name: "files.read",
    plugin: "files",
    action: "read",
    description: "Read a file of the demo workspace.",
    risk_class: "read",
    risk_label: "Reads files",
    inputSchema: { type: "object", properties: stringProps("path"), required: ["path"] },
    summary: (a) => `Read ${text(a["path"], "a file")}`,
    target: (a) => text(a["path"]),
    result: (a) => `Read ${text(a["path"])} (simulated by the development broker; the demo file is empty).`,
  },
  {
    name: "files.write",
    plugin: "files",
    action: "write",
    description: "Write text to a file of the demo workspace.",
    risk_class: "write",
    risk_label: "Writes files",
    inputSchema: { type: "object", properties: stringProps("path", "content"), required: ["path", "content"] },
    summary: (a) => `Write ${Buffer.byteLength(text(a["content"]), "utf8")} bytes to ${text(a["path"], "a file")}`,
    target: (a) => text(a["path"]),
    result: (a) =>
      `Wrote ${Buffer.byteLength(text(a["content"]), "utf8")} bytes to ${text(a["path"])} ` +
      "(simulated by the development broker; nothing was written).",
  },
  {
    name: "mail.send",
    plugin: "mail",
    action: "send",
    description: "Send an e-mail.",
    risk_class: "intense",
    risk_label: "Sends e-mail",
    inputSchema: { type: "object", properties: stringProps("to", "subject", "body"), required: ["to", "subject"] },
    summary: (a) => `Send "${text(a["subject"], "(no subject)")}" to ${text(a["to"], "someone")}`,
    target: (a) => text(a["to"]),
    result: (a) =>
      `Sent "${text(a["subject"])}" to ${text(a["to"])} (simulated by the development broker; no mail left).`,
  },
  {
    name: "calendar.create_event",
    plugin: "calendar",
    action: "create_event",
    description: "Create an event in the shared calendar.",
    risk_class: "write",
    risk_label: "Changes the calendar",
    inputSchema: { type: "object", properties: stringProps("title", "start", "end"), required: ["title", "start"] },
    summary: (a) => `Create event "${text(a["title"], "(untitled)")}" at ${text(a["start"], "an unknown time")}`,
    target: (a) => text(a["title"]),
    result: (a) => `Created "${text(a["title"])}" (simulated by the development broker; the calendar is unchanged).`,
  },
];

export function findTool(name: string): DemoTool | undefined {
  return DEMO_TOOLS.find((tool) => tool.name === name);
}

const PREVIEW_LIMIT = 2000;

/** A readable, bounded preview of a call's arguments. */
export function paramsPreview(args: Record<string, Json>): string {
  const preview = JSON.stringify(args, null, 2);
  return preview.length > PREVIEW_LIMIT ? preview.slice(0, PREVIEW_LIMIT) + "\n…" : preview;
}
