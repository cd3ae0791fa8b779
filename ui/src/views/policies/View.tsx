// Placeholder until the Policies screen lands; see ui/README.md for the convention.
import { ViewHeader } from "../../components/ViewHeader";

export default function PoliciesView() {
  return <ViewHeader title="Policies" />;
}
