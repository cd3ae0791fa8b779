// Placeholder until the Profile screen lands; see ui/README.md for the convention.
import { ViewHeader } from "../../components/ViewHeader";

export default function ProfileView() {
  return <ViewHeader title="Profile" />;
}
