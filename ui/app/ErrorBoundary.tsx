import { Component, type ErrorInfo, type ReactNode } from "react";

type Props = { children: ReactNode };
type State = { error: Error | null };

export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error("App error:", error, info.componentStack);
  }

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div style={{ padding: 24 }}>
        <h2 style={{ color: "red", marginBottom: 8 }}>Something went wrong</h2>
        <pre style={{ fontSize: 12, whiteSpace: "pre-wrap" }}>{this.state.error.message}</pre>
        <button
          style={{ marginTop: 12, padding: "6px 12px", cursor: "pointer" }}
          onClick={() => this.setState({ error: null })}
        >
          Try again
        </button>
      </div>
    );
  }
}
