// Placeholder until the History screen lands; see ui/README.md for the convention.
import { ViewHeader } from "../../components/ViewHeader";

export default function HistoryView() {
  return <ViewHeader title="History" />;
}
