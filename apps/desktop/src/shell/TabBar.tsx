import { chatTabLabel } from '../chat';
import { useStore } from '../store';
import { ClosableRow } from './ClosableRow';
import { useShell } from './model';
import { NewTabMenu } from './NewTabMenu';

/** The tab bar above the main pane: chat tabs, then terminal tabs, then the new-tab menu. */
export function TabBar() {
  const { model } = useShell();
  const { chat, terminals } = model;
  const openChats = useStore(chat.store, (s) => s.openChats);
  const activeChatId = useStore(chat.store, (s) => s.activeChatId);
  const shells = useStore(terminals.store, (s) => s.shells);
  const activeTabId = useStore(terminals.store, (s) => s.activeTabId);
  return (
    <div className="tab-bar">
      {openChats.map((c) => (
        <ClosableRow
          key={c.chatId}
          place="tabs"
          icon={c.model}
          label={chatTabLabel(c.model)}
          active={activeChatId === c.chatId && activeTabId === null}
          onSelect={() => chat.openChatAsTab(c.chatId, c.model, c.title)}
          onClose={() => chat.closeChatTab(c.chatId)}
        />
      ))}
      {shells.map((t) => (
        <ClosableRow
          key={t.id}
          place="tabs"
          icon={t.agent}
          label={t.label}
          active={activeTabId === t.id}
          onSelect={() => model.showTerminal(t.id)}
          onClose={() => terminals.closeShell(t.id)}
        />
      ))}
      <NewTabMenu />
    </div>
  );
}
