export function RiskBadge(props: { label: string; id?: string }) {
  return (
    <span class="risk-badge" id={props.id}>
      {props.label.toUpperCase()}
    </span>
  );
}
