// Placeholder until the activity detail drawer lands; the shell renders it
// while `store.activityDetail` holds a row.
export default function ActivityDrawer() {
  return null;
}
