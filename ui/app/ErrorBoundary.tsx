import { Component, type ErrorInfo, type ReactNode } from "react";

type Props = { children?: ReactNode };
// `caught` rather than a nullable error: anything can be thrown, null and undefined included.
type State = { caught: boolean; error: unknown };

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

/**
 * Replaces whatever failed to draw with the error's message and a way to draw it again. Deliberately plain
 * styling: the palette may be the very thing that failed.
 */
export class ErrorBoundary extends Component<Props, State> {
  state: State = { caught: false, error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { caught: true, error };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("App error:", error, info.componentStack);
  }

  render() {
    if (!this.state.caught) return this.props.children;
    return (
      <div role="alert" style={{ padding: 24 }}>
        <h2 style={{ color: "red", marginBottom: 8, fontSize: 20, fontWeight: 600 }}>Something went wrong</h2>
        <pre style={{ fontSize: 12, whiteSpace: "pre-wrap", overflowWrap: "anywhere" }}>
          {messageOf(this.state.error)}
        </pre>
        <button
          type="button"
          style={{
            marginTop: 12,
            padding: "6px 12px",
            cursor: "pointer",
            border: "1px solid #c4c4c8",
            borderRadius: 4,
            background: "#f4f4f5",
          }}
          onClick={() => this.setState({ caught: false, error: null })}
        >
          Try again
        </button>
      </div>
    );
  }
}
