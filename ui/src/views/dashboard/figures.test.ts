import { describe, expect, it } from "vitest";
import {
  dashboardFigures,
  handleFor,
  heatColour,
  heatMap,
  HEAT_EMPTY,
  HEAT_WIDTH,
  outcomeClass,
  dayCountText,
  runCountText,
  type Row,
} from "./figures";

// Local wall-clock times, so the figures do not depend on the machine's time zone.
const at = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min).toISOString();
const row = (fields: Row): Row => ({ outcome: "approved", plugin: "mail", ...fields });
const TODAY = new Date(2026, 11, 15, 10, 0); // Tuesday 15 Dec 2026

const figures = (history: Row[], today = TODAY, devices: unknown[] = [], plugins: Row[] = []) =>
  dashboardFigures(history, devices, plugins, today);

describe("handle", () => {
  it.each([
    ["ops@kestrovan.test", "default", "@ops"],
    ["@kestrovan.test", "", "@user"],
    ["", "default", "@default"],
    ["", "", "@user"],
  ])("email %j, profile %j gives %s", (email, profile, want) => {
    expect(handleFor(email, profile)).toBe(want);
  });
});

describe("empty history", () => {
  it("shows dashes and zero streaks", () => {
    const f = figures([]);
    expect(f.total).toBe(0);
    expect([f.peakDay, f.peakCount, f.mostActiveHour, f.mostUsedPlugin, f.approvalRate]).toEqual([
      "—",
      "—",
      "—",
      "—",
      "—",
    ]);
    expect([dayCountText(f.currentStreak), dayCountText(f.longestStreak)]).toEqual(["0 days", "0 days"]);
    expect(f.outcomes).toEqual([]);
    const past = f.heat.columns.flat().filter((c) => !c.future);
    expect(past.every((c) => c.colour === HEAT_EMPTY)).toBe(true);
  });
});

describe("peak day and most active hour", () => {
  it("takes the first day whose running count beats the best", () => {
    const f = figures([
      row({ decided_at: at(2026, 12, 1) }),
      row({ decided_at: at(2026, 12, 2) }),
      row({ decided_at: at(2026, 12, 2) }),
      row({ decided_at: at(2026, 12, 1) }),
    ]);
    expect([f.peakDay, f.peakCount]).toEqual(["2026-12-02", "2"]);
  });

  it.each([
    [[0], "12 AM"],
    [[13], "1 PM"],
    [[12], "12 PM"],
    [[11], "11 AM"],
    [[9, 14, 14, 9], "9 AM"], // tie: the hour seen first wins
    [[9, 14, 14], "2 PM"],
  ])("hours %j give %s", (hours, want) => {
    const f = figures(hours.map((h) => row({ decided_at: at(2026, 12, 3, h, h === 0 ? 30 : 5) })));
    expect(f.mostActiveHour).toBe(want);
  });

  it("prefers decided_at, falls back to created_at and ignores unparsable times", () => {
    const f = figures([
      row({ decided_at: at(2026, 12, 4, 8), created_at: at(2026, 12, 1, 20) }),
      row({ created_at: at(2026, 12, 4, 8) }),
      row({ decided_at: "not a date", created_at: at(2026, 12, 9) }),
    ]);
    expect(f.total).toBe(3);
    expect([f.peakDay, f.peakCount, f.mostActiveHour]).toEqual(["2026-12-04", "2", "8 AM"]);
    expect(f.dayCounts.get("2026-12-09")).toBeUndefined();
  });
});

describe("outcome classes", () => {
  const thirty = "abcdefghijklmnopqrstuvwxyz0123";
  it.each([
    ["approved", "Approved"],
    ["allowed", "Approved"],
    ["auto_allow", "Approved"],
    ["ok", "Approved"],
    [" OK ", "Approved"],
    ["okay", "okay"],
    ["denied", "Denied"],
    ["blocked", "Denied"],
    ["Refused", "Denied"],
    ["timeout", "timeout"],
    ["", "other"],
    ["   ", "other"],
    [thirty, "abcdefghijklmnopqrstuv…"],
    [thirty.slice(0, 24), thirty.slice(0, 24)],
    [thirty.slice(0, 25), "abcdefghijklmnopqrstuv…"],
  ])("%j is %j", (outcome, want) => {
    expect(outcomeClass(outcome)).toBe(want);
  });

  it("sorts classes by count with tones, shares and a minimum bar", () => {
    const history = [
      ...Array.from({ length: 60 }, () => row({ outcome: "approved" })),
      row({ outcome: "timeout" }),
      row({ outcome: "denied" }),
      ...Array.from({ length: 38 }, () => row({ outcome: "blocked" })),
    ];
    const f = figures(history);
    expect(f.outcomes.map((o) => [o.name, o.count, o.tone, o.percent])).toEqual([
      ["Approved", 60, "ok", "60%"],
      ["Denied", 39, "danger", "39%"],
      ["timeout", 1, "accent", "1%"],
    ]);
    expect(f.outcomes[2].barWidth).toBe(2);
    expect([f.approved, f.denied]).toEqual([60, 39]);
  });

  it.each([
    [["approved", "approved", "denied"], "66.7%"],
    [["ok", "allowed", "approved", "auto_allow"], "100%"],
    [["approved", "denied"], "50%"],
    [["denied"], "0%"],
  ])("approval rate of %j is %s", (outcomes, want) => {
    expect(figures(outcomes.map((outcome) => row({ outcome }))).approvalRate).toBe(want);
  });
});

describe("plug-ins", () => {
  it("counts trimmed names, 'unknown' for empty ones, keeps the first seen on ties and stops at 8", () => {
    const names = [" b ", "a", "", "a", "b", ...Array.from({ length: 8 }, (_, i) => `p${i}`)];
    const f = figures(names.map((plugin) => row({ plugin })));
    expect(f.topPlugins.slice(0, 3)).toEqual([
      { name: "b", count: 2 },
      { name: "a", count: 2 },
      { name: "unknown", count: 1 },
    ]);
    expect(f.topPlugins).toHaveLength(8);
    expect(f.mostUsedPlugin).toBe("b · 2");
    expect([runCountText(1), runCountText(2)]).toEqual(["1 run", "2 runs"]);
  });

  it("counts configured plug-ins and devices", () => {
    const f = figures([], TODAY, [{}, {}], [{ configured: true }, { configured: "true" }, {}]);
    expect(f.insights.find((i) => i.label === "Configured plugins")?.value).toBe("1");
    expect(f.insights.find((i) => i.label === "Devices")?.value).toBe("2");
  });
});

describe("streaks", () => {
  const days = (list: [number, number, number][]) => list.map(([y, m, d]) => row({ decided_at: at(y, m, d) }));
  it.each([
    [
      "yesterday and the day before, none today",
      TODAY,
      days([
        [2026, 12, 14],
        [2026, 12, 13],
      ]),
      2,
      2,
    ],
    ["only three days ago", TODAY, days([[2026, 12, 12]]), 0, 1],
    [
      "today and the two days before",
      TODAY,
      days([
        [2026, 12, 15],
        [2026, 12, 14],
        [2026, 12, 13],
      ]),
      3,
      3,
    ],
    [
      "across a month boundary",
      new Date(2026, 2, 1, 9),
      days([
        [2026, 2, 27],
        [2026, 2, 28],
        [2026, 3, 1],
      ]),
      3,
      3,
    ],
    [
      "across a year boundary, longer run earlier",
      new Date(2027, 0, 2, 9),
      days([
        [2026, 12, 31],
        [2027, 1, 1],
        [2026, 6, 1],
        [2026, 6, 2],
        [2026, 6, 3],
        [2026, 6, 4],
      ]),
      2,
      4,
    ],
    [
      "a run older than 730 days is not counted",
      TODAY,
      days([
        [2024, 12, 13],
        [2024, 12, 14],
        [2024, 12, 15],
      ]),
      0,
      1,
    ],
  ])("%s", (_name, today, history, current, longest) => {
    const f = figures(history, today);
    expect([f.currentStreak, f.longestStreak]).toEqual([current, longest]);
  });
});

describe("heat map", () => {
  it.each([
    [0, 5, HEAT_EMPTY],
    [1, 1, "rgba(110,160,255,0.88)"],
    [1, 5, "rgba(110,160,255,0.32)"],
    [2, 8, "rgba(110,160,255,0.50)"],
    [5, 8, "rgba(110,160,255,0.68)"],
    [6, 8, "rgba(110,160,255,0.90)"],
    [8, 8, "rgba(110,160,255,0.90)"],
  ])("count %d of highest %d is %s", (count, highest, want) => {
    expect(heatColour(count, highest)).toBe(want);
  });

  it("lays out 40 Sunday-first weeks ending with today's week", () => {
    const map = heatMap(new Map([["2026-12-14", 1]]), TODAY);
    expect(HEAT_WIDTH).toBe(677);
    expect(map.columns).toHaveLength(40);
    const last = map.columns[39];
    expect(last.map((c) => c.key)).toEqual([
      "2026-12-13",
      "2026-12-14",
      "2026-12-15",
      "2026-12-16",
      "2026-12-17",
      "2026-12-18",
      "2026-12-19",
    ]);
    expect(last.map((c) => c.future)).toEqual([false, false, false, true, true, true, true]);
    expect(last[1]).toMatchObject({ colour: "rgba(110,160,255,0.88)", title: "2026-12-14: 1 decision" });
    expect(last[2].title).toBe("2026-12-15: 0 decisions");
    expect(last[3]).toMatchObject({ colour: "transparent", title: "" });
    expect(map.columns[0][0].key).toBe("2026-03-15");
  });

  it("names each month once under its first column", () => {
    const map = heatMap(new Map(), TODAY);
    expect(map.months.map((m) => [m.column, m.left, m.text])).toEqual([
      [0, 0, "Mar"],
      [2, 34, "Apr"],
      [6, 102, "May"],
      [11, 187, "Jun"],
      [15, 255, "Jul"],
      [19, 323, "Aug"],
      [24, 408, "Sep"],
      [28, 476, "Oct"],
      [33, 561, "Nov"],
      [37, 629, "Dec"],
    ]);
  });

  it("colours every active day alike when the busiest day has one decision", () => {
    const history = [row({ decided_at: at(2026, 12, 1) }), row({ decided_at: at(2026, 11, 3) })];
    const cells = figures(history)
      .heat.columns.flat()
      .filter((c) => c.count > 0);
    expect(cells.map((c) => c.colour)).toEqual(["rgba(110,160,255,0.88)", "rgba(110,160,255,0.88)"]);
  });
});
