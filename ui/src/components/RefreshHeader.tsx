// The header block of Approvals and History: title, line, and a Refresh
// button that spins while the pending list or the history loads.

import { LoaderCircle, RefreshCw } from "lucide-preact";
import type { ComponentChildren } from "preact";
import { useStore } from "../store";
import { ViewHeader } from "./ViewHeader";

export function RefreshHeader(props: {
  title: string;
  subtitle: string;
  onRefresh: () => void;
  extra?: ComponentChildren;
}) {
  const s = useStore();
  const loading = s.busy.value === "pending" || s.busy.value === "history";
  return (
    <ViewHeader title={props.title} subtitle={props.subtitle}>
      {props.extra}
      <button class="btn btn-secondary" disabled={s.busy.value !== null} onClick={props.onRefresh}>
        {loading ? <LoaderCircle size={16} class="spin" /> : <RefreshCw size={16} />} Refresh
      </button>
    </ViewHeader>
  );
}
