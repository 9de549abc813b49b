import { useCallback, useState } from 'react';

/**
 * A stand-in for the root view's state holder: one state object changed by patches or by
 * functions of the newest state, as the features expect of the shell.
 */
export function useTestStore<S extends object>(initial: S) {
  const [state, setState] = useState(initial);
  const update = useCallback(
    (patch: Partial<S> | ((s: S) => Partial<S>)) =>
      setState((s) => ({ ...s, ...(typeof patch === 'function' ? patch(s) : patch) })),
    [],
  );
  return { state, update };
}
