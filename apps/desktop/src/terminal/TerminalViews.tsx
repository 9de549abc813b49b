import { isAgent } from './agents';
import { Shell } from './Shell';
import type { TerminalTab } from './useTerminalActions';

/**
 * Every terminal tab's view, whatever is on show: a hidden one keeps its widget, its subscriptions
 * and its session. `visibleId` is the tab on show, or null when none is.
 */
export function TerminalViews({ shells, visibleId }: { shells: TerminalTab[]; visibleId: string | null }) {
  return (
    <>
      {shells.map(
        (t) =>
          isAgent(t.agent) && (
            <Shell key={t.id} id={t.id} agent={t.agent} label={t.label} cwd={t.cwd} visible={t.id === visibleId} />
          ),
      )}
    </>
  );
}
