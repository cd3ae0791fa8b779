// Dashboard: greeting, key figures, the decision heat map, insights, most used
// plug-ins and decision outcomes, all derived from data already loaded.

import { Puzzle } from "lucide-preact";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { Avatar } from "../../components/Avatar";
import { Banner } from "../../components/Banner";
import { useStore } from "../../store";
import { dashboardFigures, dayCountText, handleFor, HEAT_CELL, HEAT_GAP, HEAT_WIDTH, runCountText } from "./figures";
import "../screens.css";

function Stat(props: { value: string | number; label: string }) {
  return (
    <div class="stat">
      <div class="stat-value">{props.value}</div>
      <div class="stat-label">{props.label}</div>
    </div>
  );
}

export default function DashboardView() {
  const s = useStore();
  const history = s.history.value;
  const devices = s.devices.value;
  const plugins = s.plugins.value;
  // Recomputed only when one of its inputs is replaced.
  const f = useMemo(() => dashboardFigures(history, devices, plugins, new Date()), [history, devices, plugins]);

  // On a narrow window the map scrolls sideways; start at the current week.
  const heatScroll = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = heatScroll.current;
    if (el) el.scrollLeft = el.scrollWidth;
  }, []);

  const profile = s.profile.value;
  const en = s.enrollment.value;
  const profileId = profile?.profile_id || en?.profile_id || "";
  const name = s.personName.value || "You";

  return (
    <div class="dashboard">
      <div class="dash-glow" aria-hidden="true" />
      <div class="greeting">
        <Avatar
          name={s.personName.value}
          identityId={s.identityId.value}
          email={s.personEmail.value}
          size={72}
          class="greeting-avatar"
        />
        <div class="greeting-text">
          <div class="greeting-name">{name}</div>
          <div class="greeting-handle muted">
            <span data-testid="handle">{handleFor(s.personEmail.value, profileId)}</span>
            {profileId && (
              <>
                <span class="faint">·</span>
                <span class="pill">{profileId}</span>
              </>
            )}
          </div>
        </div>
      </div>
      <Banner />
      <div class="dash-column">
        <div class="stat-strip" data-testid="stat-strip">
          <Stat value={s.pending.value.length} label="Pending" />
          <Stat value={f.peakCount} label="Peak day" />
          <Stat value={f.total} label="Total decisions" />
          <Stat value={dayCountText(f.currentStreak)} label="Current streak" />
          <Stat value={dayCountText(f.longestStreak)} label="Longest streak" />
        </div>

        <section class="dash-section">
          <h3 class="dash-title">Activity</h3>
          <div class="heat-scroll" ref={heatScroll}>
            <div class="heat" style={{ width: `${HEAT_WIDTH}px` }}>
              <div class="heat-grid" style={{ gap: `${HEAT_GAP}px` }}>
                {f.heat.columns.map((column, c) => (
                  <div class="heat-col" key={c} style={{ gap: `${HEAT_GAP}px` }}>
                    {column.map((cell) => (
                      <div
                        key={cell.key}
                        class="heat-cell"
                        style={{ width: `${HEAT_CELL}px`, height: `${HEAT_CELL}px`, background: cell.colour }}
                        title={cell.title || undefined}
                        data-count={cell.count}
                      />
                    ))}
                  </div>
                ))}
              </div>
              <div class="heat-months" style={{ width: `${HEAT_WIDTH}px` }}>
                {f.heat.months.map((m) => (
                  <span key={m.column} class="heat-month" style={{ left: `${m.left}px` }}>
                    {m.text}
                  </span>
                ))}
              </div>
            </div>
          </div>
        </section>

        <div class="dash-columns">
          <section class="dash-section">
            <h3 class="dash-title">Activity insights</h3>
            <div class="info-list" data-testid="insights">
              {f.insights.map((i) => (
                <div class="info-row" key={i.label}>
                  <span class="muted">{i.label}</span>
                  <span class="info-value">{i.value}</span>
                </div>
              ))}
            </div>
          </section>
          <section class="dash-section">
            <h3 class="dash-title">Most used plugins</h3>
            {f.total === 0 ? (
              <p class="muted small">No activity yet. Approvals you decide will show up here.</p>
            ) : (
              <ul class="plugin-list">
                {f.topPlugins.map((p) => (
                  <li key={p.name} class="plugin-row">
                    <Puzzle size={15} class="faint" />
                    <span class="grow ellipsis">{p.name}</span>
                    <span class="muted small">{runCountText(p.count)}</span>
                  </li>
                ))}
              </ul>
            )}
          </section>
        </div>

        <section class="dash-section">
          <h3 class="dash-title">Decision outcomes</h3>
          {f.outcomes.length === 0 ? (
            <p class="muted small">No decisions yet.</p>
          ) : (
            <div class="outcome-grid">
              {f.outcomes.map((o) => (
                <div class="outcome" key={o.name}>
                  <div class="outcome-line">
                    <span class={`dot dot-${o.tone}`} />
                    <span class="grow ellipsis">{o.name}</span>
                    <span class="muted small">{o.percent}</span>
                  </div>
                  <div class="bar-track">
                    <div class={`bar bar-${o.tone}`} style={{ width: `${o.barWidth}%` }} />
                  </div>
                </div>
              ))}
            </div>
          )}
        </section>
      </div>
    </div>
  );
}
