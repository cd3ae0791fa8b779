// Placeholder until the Devices screen lands; see ui/README.md for the convention.
import { ViewHeader } from "../../components/ViewHeader";

export default function DevicesView() {
  return <ViewHeader title="Devices" />;
}
