import { useStore } from '../store';
import { isAgent } from './agents';
import type { TerminalController } from './controller';
import { Shell } from './Shell';

/**
 * Every terminal tab's view, whatever is on show: a hidden one keeps its widget, its subscriptions
 * and its session. `visibleId` is the tab on show, or null when none is.
 */
export function TerminalViews({ terminals, visibleId }: { terminals: TerminalController; visibleId: string | null }) {
  const shells = useStore(terminals.store, (s) => s.shells);
  return (
    <>
      {shells.map(
        (t) => isAgent(t.agent) && <Shell key={t.id} id={t.id} agent={t.agent} label={t.label} cwd={t.cwd} visible={t.id === visibleId} />,
      )}
    </>
  );
}
