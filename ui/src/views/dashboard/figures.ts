// Derived figures of the dashboard. Everything here is a pure function of the
// loaded history, devices and plug-ins plus a "today" that callers pin, so the
// view can memoise on its inputs and tests can fix the calendar.

export type Row = Record<string, unknown>;

const DASH = "\u2014";
const ELLIPSIS = "\u2026";
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** A row field as text; missing or null fields count as empty. */
export function text(row: Row | null | undefined, key: string): string {
  const v = row?.[key];
  if (v === undefined || v === null) return "";
  return typeof v === "string" ? v : String(v);
}

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

/** Local calendar date as "YYYY-MM-DD". */
export function dayKey(d: Date): string {
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

/** Midnight of the local date `days` away from `d` (DST-safe). */
function addDays(d: Date, days: number): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + days);
}

/** The row's decision time: `decided_at`, else `created_at`, when it parses. */
export function rowTime(row: Row): Date | null {
  for (const key of ["decided_at", "created_at"]) {
    const raw = text(row, key);
    if (!raw) continue;
    const d = new Date(raw);
    return Number.isNaN(d.getTime()) ? null : d;
  }
  return null;
}

export function handleFor(personEmail: string, profileId: string): string {
  if (personEmail) {
    const local = personEmail.split("@")[0];
    return `@${local || "user"}`;
  }
  if (profileId) return `@${profileId}`;
  return "@user";
}

export function hourLabel(hour: number): string {
  const h12 = hour % 12 === 0 ? 12 : hour % 12;
  return `${h12} ${hour < 12 ? "AM" : "PM"}`;
}

export function dayCountText(n: number): string {
  return n === 1 ? "1 day" : `${n} days`;
}

export function runCountText(n: number): string {
  return n === 1 ? "1 run" : `${n} runs`;
}

export function decisionCountText(n: number): string {
  return n === 1 ? "1 decision" : `${n} decisions`;
}

export type OutcomeClass = "Approved" | "Denied" | string;

export function outcomeClass(outcome: string): OutcomeClass {
  const trimmed = outcome.trim() || "other";
  const lower = trimmed.toLowerCase();
  if (lower.includes("approv") || lower.includes("allow") || lower === "ok") return "Approved";
  if (lower.includes("den") || lower.includes("refus") || lower.includes("block")) return "Denied";
  // Count code points, so a cut never splits a surrogate pair.
  const chars = Array.from(trimmed);
  return chars.length > 24 ? chars.slice(0, 22).join("") + ELLIPSIS : trimmed;
}

/** A number with at most one decimal and no trailing ".0", followed by "%". */
export function percentText(value: number): string {
  const rounded = Math.round(value * 10) / 10;
  return `${rounded}%`;
}

export function approvalRateText(approved: number, total: number): string {
  return total === 0 ? DASH : percentText((approved / total) * 100);
}

export type Tone = "ok" | "danger" | "accent";

export interface OutcomeShare {
  name: OutcomeClass;
  count: number;
  tone: Tone;
  /** share of the outcome total, e.g. "66.7%" */
  percent: string;
  /** bar width in percent, at least 2 when the share is above 0 */
  barWidth: number;
}

export interface Counted {
  name: string;
  count: number;
}

/** Entries of an insertion-ordered map sorted by count, ties kept in first-seen order. */
function byCount(map: Map<string, number>): Counted[] {
  return [...map.entries()].map(([name, count]) => ({ name, count })).sort((a, b) => b.count - a.count);
}

function bump(map: Map<string, number>, key: string): number {
  const n = (map.get(key) ?? 0) + 1;
  map.set(key, n);
  return n;
}

export interface Streaks {
  current: number;
  longest: number;
}

/** Streaks of active days ending today (or yesterday), within the last 731 days. */
export function streaks(activeDays: Set<string>, today: Date): Streaks {
  const start = new Date(today.getFullYear(), today.getMonth(), today.getDate());
  let longest = 0;
  let run = 0;
  for (let back = 730; back >= 0; back--) {
    if (activeDays.has(dayKey(addDays(start, -back)))) {
      run += 1;
      if (run > longest) longest = run;
    } else {
      run = 0;
    }
  }
  let current = 0;
  let cursor = activeDays.has(dayKey(start)) ? start : addDays(start, -1);
  while (activeDays.has(dayKey(cursor))) {
    current += 1;
    cursor = addDays(cursor, -1);
  }
  return { current, longest };
}

export const HEAT_EMPTY = "rgba(120,140,180,0.14)";

export function heatColour(count: number, highest: number): string {
  if (count <= 0) return HEAT_EMPTY;
  const top = Math.max(1, highest);
  if (top === 1) return "rgba(110,160,255,0.88)";
  const ratio = count / top;
  if (ratio < 0.25) return "rgba(110,160,255,0.32)";
  if (ratio < 0.5) return "rgba(110,160,255,0.50)";
  if (ratio < 0.75) return "rgba(110,160,255,0.68)";
  return "rgba(110,160,255,0.90)";
}

export const HEAT_WEEKS = 40;
export const HEAT_CELL = 14;
export const HEAT_GAP = 3;
export const HEAT_WIDTH = HEAT_WEEKS * HEAT_CELL + (HEAT_WEEKS - 1) * HEAT_GAP;

export interface HeatCell {
  key: string;
  count: number;
  future: boolean;
  colour: string;
  /** tooltip; empty for future days */
  title: string;
}

export interface MonthLabel {
  column: number;
  left: number;
  text: string;
}

export interface HeatMap {
  /** 40 columns, oldest first, seven days each with Sunday first */
  columns: HeatCell[][];
  months: MonthLabel[];
}

export function heatMap(dayCounts: Map<string, number>, today: Date): HeatMap {
  const start = new Date(today.getFullYear(), today.getMonth(), today.getDate());
  const weekStart = addDays(start, -start.getDay());
  let highest = 1;
  for (const n of dayCounts.values()) if (n > highest) highest = n;

  const columns: HeatCell[][] = [];
  const months: MonthLabel[] = [];
  const labelled = new Set<string>();
  for (let c = 0; c < HEAT_WEEKS; c++) {
    const column: HeatCell[] = [];
    let label: string | null = null;
    for (let r = 0; r < 7; r++) {
      const day = addDays(weekStart, r - (HEAT_WEEKS - 1 - c) * 7);
      const key = dayKey(day);
      const future = day.getTime() > start.getTime();
      if (future) {
        column.push({ key, count: 0, future, colour: "transparent", title: "" });
        continue;
      }
      const count = dayCounts.get(key) ?? 0;
      column.push({
        key,
        count,
        future,
        colour: heatColour(count, highest),
        title: `${key}: ${decisionCountText(count)}`,
      });
      const month = `${day.getFullYear()}-${day.getMonth()}`;
      if (label === null && !labelled.has(month)) {
        labelled.add(month);
        label = MONTHS[day.getMonth()];
      }
    }
    if (label !== null) months.push({ column: c, left: c * (HEAT_CELL + HEAT_GAP), text: label });
    columns.push(column);
  }
  return { columns, months };
}

export interface Insight {
  label: string;
  value: string;
}

export interface DashboardFigures {
  total: number;
  dayCounts: Map<string, number>;
  peakDay: string;
  peakCount: string;
  mostActiveHour: string;
  topPlugins: Counted[];
  mostUsedPlugin: string;
  approved: number;
  denied: number;
  outcomes: OutcomeShare[];
  approvalRate: string;
  currentStreak: number;
  longestStreak: number;
  configuredPlugins: number;
  deviceCount: number;
  heat: HeatMap;
  insights: Insight[];
}

function toneOf(name: OutcomeClass): Tone {
  if (name === "Approved") return "ok";
  if (name === "Denied") return "danger";
  return "accent";
}

export function dashboardFigures(history: Row[], devices: unknown[], plugins: Row[], today: Date): DashboardFigures {
  const dayCounts = new Map<string, number>();
  const hourCounts = new Map<number, number>();
  const pluginCounts = new Map<string, number>();
  const outcomeCounts = new Map<string, number>();
  let peakDay = "";
  let peakBest = 0;

  for (const row of history) {
    const when = rowTime(row);
    if (when) {
      const key = dayKey(when);
      const n = bump(dayCounts, key);
      if (n > peakBest) {
        peakBest = n;
        peakDay = key;
      }
      hourCounts.set(when.getHours(), (hourCounts.get(when.getHours()) ?? 0) + 1);
    }
    bump(pluginCounts, text(row, "plugin").trim() || "unknown");
    bump(outcomeCounts, outcomeClass(text(row, "outcome")));
  }

  let bestHour = -1;
  let bestHourCount = 0;
  for (const [hour, n] of hourCounts) {
    if (n > bestHourCount) {
      bestHour = hour;
      bestHourCount = n;
    }
  }

  const sortedPlugins = byCount(pluginCounts);
  const top = sortedPlugins[0];
  const approved = outcomeCounts.get("Approved") ?? 0;
  const denied = outcomeCounts.get("Denied") ?? 0;
  const outcomeSum = [...outcomeCounts.values()].reduce((a, b) => a + b, 0) || 1;
  const outcomes = byCount(outcomeCounts).map(({ name, count }) => {
    const share = (count / outcomeSum) * 100;
    const rounded = Math.round(share * 10) / 10;
    return {
      name,
      count,
      tone: toneOf(name),
      percent: `${rounded}%`,
      barWidth: share > 0 ? Math.max(2, rounded) : 0,
    };
  });

  const active = new Set<string>();
  for (const [key, n] of dayCounts) if (n > 0) active.add(key);
  const { current, longest } = streaks(active, today);
  const configuredPlugins = plugins.filter((p) => p?.configured === true).length;

  const total = history.length;
  const mostUsedPlugin = top ? `${top.name} · ${top.count}` : DASH;
  const mostActiveHour = bestHour < 0 ? DASH : hourLabel(bestHour);
  const approvalRate = approvalRateText(approved, total);
  const peakKey = peakDay || DASH;

  return {
    total,
    dayCounts,
    peakDay: peakKey,
    peakCount: peakDay ? String(peakBest) : DASH,
    mostActiveHour,
    topPlugins: sortedPlugins.slice(0, 8),
    mostUsedPlugin,
    approved,
    denied,
    outcomes,
    approvalRate,
    currentStreak: current,
    longestStreak: longest,
    configuredPlugins,
    deviceCount: devices.length,
    heat: heatMap(dayCounts, today),
    insights: [
      { label: "Approval rate", value: approvalRate },
      { label: "Most used plugin", value: mostUsedPlugin },
      { label: "Most active hour", value: mostActiveHour },
      { label: "Peak day", value: peakKey },
      { label: "Approved", value: String(approved) },
      { label: "Denied", value: String(denied) },
      { label: "Devices", value: String(devices.length) },
      { label: "Configured plugins", value: String(configuredPlugins) },
    ],
  };
}
