import { chatTabLabel } from '../chat';
import { ClosableRow } from './ClosableRow';
import type { ChatActions, TerminalActions } from './features';
import { NewTabMenu } from './NewTabMenu';
import type { ShellContext } from './state';

/** The tab bar above the main pane: chat tabs, then terminal tabs, then the new-tab menu. */
export function TabBar({ ctx, chat, term }: { ctx: ShellContext; chat: ChatActions; term: TerminalActions }) {
  const { state: s, update } = ctx;
  return (
    <div className="tab-bar">
      {s.openChats.map((c) => (
        <ClosableRow
          key={c.chatId}
          place="tabs"
          icon={c.model}
          label={chatTabLabel(c.model)}
          active={s.activeChatId === c.chatId && s.activeTabId === null}
          onSelect={() => chat.openChatAsTab(c.chatId, c.model, c.title)}
          onClose={() => chat.closeChatTab(c.chatId)}
        />
      ))}
      {s.shells.map((t) => (
        <ClosableRow
          key={t.id}
          place="tabs"
          icon={t.agent}
          label={t.label}
          active={s.activeTabId === t.id}
          onSelect={() => update({ activeTabId: t.id, view: 'chat' })}
          onClose={() => term.closeShell(t.id)}
        />
      ))}
      <NewTabMenu ctx={ctx} chat={chat} term={term} />
    </div>
  );
}
