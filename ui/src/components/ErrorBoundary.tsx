// Catches an exception thrown while its children render and shows a card with
// the error text and a way back instead of a blank window. The parent keys the
// boundary (by view, for instance) so leaving the failed screen starts afresh.

import { Component, type ComponentChildren } from "preact";
import { errText } from "../store/types";

interface Props {
  children: ComponentChildren;
  /** Runs (e.g. reloads the data) before the children render again. */
  onRetry?: () => unknown;
  /** A second way out, e.g. to the dashboard. */
  back?: { label: string; onClick: () => void };
  /** Puts the card into a frame, e.g. the panel of a failed dialog. */
  around?: (card: ComponentChildren) => ComponentChildren;
}

export class ErrorBoundary extends Component<Props, { error: string | null }> {
  state = { error: null as string | null };

  static getDerivedStateFromError(e: unknown) {
    return { error: errText(e) || "Unknown error" };
  }

  componentDidCatch(e: unknown) {
    console.error("screen failed to render", e);
  }

  retry = async () => {
    await this.props.onRetry?.();
    this.setState({ error: null });
  };

  render() {
    const { error } = this.state;
    if (error === null) return this.props.children;
    const back = this.props.back;
    const card = (
      <section class="card error-card" role="alert" aria-labelledby="error-card-title">
        <h2 id="error-card-title">This screen failed to show</h2>
        <pre class="mono small error-text">{error}</pre>
        <div class="error-actions">
          <button class="btn btn-secondary" onClick={() => void this.retry()}>
            Try again
          </button>
          {back && (
            <button class="btn-text" onClick={back.onClick}>
              {back.label}
            </button>
          )}
        </div>
      </section>
    );
    return this.props.around ? this.props.around(card) : card;
  }
}
