// Placeholder until the Dashboard screen lands; see ui/README.md for the convention.
import { ViewHeader } from "../../components/ViewHeader";

export default function DashboardView() {
  return <ViewHeader title="Dashboard" />;
}
