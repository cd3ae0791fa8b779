// Placeholder until the Connect screen lands; see ui/README.md for the convention.
import { ViewHeader } from "../../components/ViewHeader";

export default function ConnectView() {
  return <ViewHeader title="Connect" />;
}
