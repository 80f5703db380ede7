import { Component, type ErrorInfo, type ReactNode } from 'react';

interface Props {
  /** names the view in the console line */
  name: string;
  /** when any of these change, the boundary tries its children again */
  resetKeys?: unknown[];
  fallback?: ReactNode;
  children: ReactNode;
}

interface State {
  failed: boolean;
  keys: unknown[];
}

function sameKeys(a: unknown[], b: unknown[]): boolean {
  return a.length === b.length && a.every((v, i) => Object.is(v, b[i]));
}

/** Keeps one view's failure from blanking the rest of the HUD. */
export class ErrorBoundary extends Component<Props, State> {
  state: State = { failed: false, keys: this.props.resetKeys ?? [] };

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    const keys = props.resetKeys ?? [];
    if (state.failed && !sameKeys(keys, state.keys)) return { failed: false, keys };
    if (!sameKeys(keys, state.keys)) return { keys };
    return null;
  }

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error(`[hud] ${this.props.name} failed to draw:`, error, info.componentStack ?? '');
  }

  render(): ReactNode {
    if (this.state.failed) return this.props.fallback ?? null;
    return this.props.children;
  }
}
