export function RiskBadge(props: { label: string }) {
  return <span class="risk-badge">{props.label.toUpperCase()}</span>;
}
