// History: the account's activity with filters, search and a detail drawer.

import { useMemo } from "preact/hooks";
import { RadioGroup } from "../../components/RadioGroup";
import { RefreshHeader } from "../../components/RefreshHeader";
import { formatWhen, outcomeTone } from "../../lib/request";
import { useStore, type Row } from "../../store";
import { text } from "../dashboard/figures";
import { HISTORY_FILTERS, orNa, rowWhen, showingText, toolCell, visibleHistory } from "./visible";
import "../screens.css";

const FILTER_OPTIONS = HISTORY_FILTERS.map((f) => ({ value: f.id, content: f.label }));

export function OutcomePill(props: { row: Row }) {
  const outcome = text(props.row, "outcome");
  const tone = outcomeTone(outcome);
  return <span class={`pill ${tone === "neutral" ? "" : `pill-${tone}`}`}>{orNa(outcome)}</span>;
}

export default function HistoryView() {
  const s = useStore();
  const history = s.history.value;
  const filter = s.historyFilter.value;
  const search = s.historySearch.value;
  const rows = useMemo(() => visibleHistory(history, filter, search), [history, filter, search]);

  return (
    <>
      <RefreshHeader
        title="History"
        subtitle="Your approval activity on this host."
        onRefresh={() => void s.loadHistory()}
      />
      <section class="card">
        <div class="card-head card-head-row">
          <div class="grow">
            <div class="caps">Activity</div>
            <p class="small muted">Call history and decisions</p>
          </div>
          <RadioGroup
            label="Filter"
            class="segmented"
            itemClass={(on) => `segment ${on ? "segment-on" : ""}`}
            value={filter}
            options={FILTER_OPTIONS}
            onChange={(f) => (s.historyFilter.value = f)}
          />
          <input
            class="input search-input"
            type="search"
            aria-label="Search history"
            placeholder="Search tool or profile"
            value={search}
            onInput={(e) => (s.historySearch.value = (e.currentTarget as HTMLInputElement).value)}
          />
        </div>
        {rows.length === 0 ? (
          <p class="card-empty muted">
            {s.hasUserToken.value ? "No history yet." : "Sign in with OAuth so History can load activity."}
          </p>
        ) : (
          <>
            <div class="table-wrap">
              <table class="table">
                <thead>
                  <tr>
                    <th>When</th>
                    <th>Actor</th>
                    <th>Tool</th>
                    <th>Profile</th>
                    <th>Result</th>
                  </tr>
                </thead>
                <tbody>
                  {rows.map((row, i) => (
                    <tr
                      key={text(row, "request_id") || i}
                      class="clickable"
                      onClick={() => (s.activityDetail.value = row)}
                    >
                      <td class="mono nowrap">
                        <button
                          class="btn-text row-open"
                          aria-label={`Details of ${toolCell(row)}, ${formatWhen(rowWhen(row))}`}
                          onClick={(e) => {
                            e.stopPropagation();
                            s.activityDetail.value = row;
                          }}
                        >
                          {formatWhen(rowWhen(row))}
                        </button>
                      </td>
                      <td>You</td>
                      <td class="mono">{toolCell(row)}</td>
                      <td class="mono">{orNa(text(row, "profile_id"))}</td>
                      <td>
                        <OutcomePill row={row} />
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
            <p class="table-foot small faint">{showingText(rows.length)}</p>
          </>
        )}
      </section>
    </>
  );
}
