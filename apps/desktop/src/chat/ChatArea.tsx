import { useEffect, useRef, type ReactNode } from 'react';
import { Icon } from '../ui';
import { Markdown } from './Markdown';
import { MessageCopyButton } from './CopyButton';
import { WARNING, type ChatActions, type ChatState } from './useChatActions';

export interface QuickActions {
  /** Opens the "New project" dialog. */
  newProject: () => void;
  /** Opens the new-tab menu at the step it was left at. */
  openShellMenu: () => void;
  /** Selects another view of the shell ("marketplace", "connectors"). */
  selectView: (view: 'marketplace' | 'connectors') => void;
}

const QUICK_CARDS = [
  { symbol: 'create_new_folder', title: 'New project', line: 'Group chats, skills, and connectors.' },
  { symbol: 'terminal', title: 'Open a shell', line: 'Claude Code, Codex, Cursor, or Ollama.' },
  { symbol: 'storefront', title: 'Install a skill', line: 'Browse the marketplace for ready-made skills.' },
  { symbol: 'hub', title: 'Connect a tool', line: 'HubSpot, Google Ads, Meta, Slack, and more.' },
] as const;

function Welcome({ actions }: { actions: QuickActions }) {
  const clicks = [
    actions.newProject,
    actions.openShellMenu,
    () => actions.selectView('marketplace'),
    () => actions.selectView('connectors'),
  ];
  return (
    <div className="welcome">
      <h1>What can I help with?</h1>
      <p className="muted">Chat with a local model via Ollama, or jump into a quick action.</p>
      <div className="quick-actions">
        {QUICK_CARDS.map((card, i) => (
          <button type="button" key={card.title} className="quick-card" onClick={clicks[i]}>
            <Icon name={card.symbol} />
            <span className="quick-title">{card.title}</span>
            <span className="quick-desc">{card.line}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

/** Home's chat area: the messages or the welcome screen, then the composer and the footer. */
export function ChatArea({
  state,
  chat,
  actions,
  footer,
}: {
  state: ChatState;
  chat: ChatActions;
  actions: QuickActions;
  footer?: ReactNode;
}) {
  const list = useRef<HTMLDivElement>(null);
  const messages = state.activeChat?.messages ?? [];
  // The reply streams into the chat it was sent to; another chat on show does not wait on it.
  const streamingHere = state.sending && chat.streamingChatId !== null && chat.streamingChatId === state.activeChatId;

  // Jump to the bottom when a message is added or the reply starts or ends; a reply growing token
  // by token leaves the scroll position to the user.
  useEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [messages.length, state.sending]);

  const modelValue = state.activeChat ? state.activeChat.model : state.selectedModel;
  const canSend = state.draft.trim() !== '' && state.selectedModel !== '';

  return (
    <div className="chat-area">
      <div className="messages" ref={list}>
        {!state.activeChatId && messages.length === 0 ? (
          <Welcome actions={actions} />
        ) : (
          messages.map((m, i) =>
            m.role === 'user' ? (
              <div key={i} className="msg user">
                <div className="bubble">{m.content}</div>
              </div>
            ) : (
              <div key={i} className="msg assistant">
                <div className="bubble">
                  <Markdown text={m.content} />
                </div>
                {m.content !== '' && !(streamingHere && i === messages.length - 1) && (
                  <div className="msg-actions">
                    <MessageCopyButton text={m.content} />
                  </div>
                )}
              </div>
            ),
          )
        )}
        {streamingHere && (
          <div className="msg assistant">
            <div className="bubble thinking">thinking…</div>
          </div>
        )}
      </div>

      <div className="composer-wrap">
        {chat.composerError !== null && (
          <p className="footer-note err" role="alert">
            {WARNING + chat.composerError}
          </p>
        )}
        <div className="composer">
          <textarea
            placeholder="Send a message"
            rows={1}
            value={state.draft}
            onChange={(e) => chat.setDraft(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                void chat.send();
              }
            }}
          />
          <div className="composer-row">
            <span className="composer-left">
              <button type="button" className="icon-btn small" title="Attach" aria-label="Attach">
                <Icon name="add" small />
              </button>
              <select
                className="model-pick"
                aria-label="Model"
                value={state.models.length === 0 ? '' : modelValue}
                disabled={state.models.length === 0}
                onChange={(e) => void chat.changeModel(e.target.value)}
              >
                {state.models.length === 0 ? (
                  <option value="">no models</option>
                ) : (
                  state.models.map((m) => (
                    <option key={m.name} value={m.name}>
                      {m.name}
                    </option>
                  ))
                )}
              </select>
            </span>
            {state.sending ? (
              <button type="button" className="send streaming" title="Stop" aria-label="Stop" onClick={chat.stopStreaming}>
                <span className="send-stop" />
              </button>
            ) : (
              <button
                type="button"
                className="send"
                title="Send"
                aria-label="Send"
                disabled={!canSend}
                onClick={() => void chat.send()}
              >
                <Icon name="arrow_upward" small />
              </button>
            )}
          </div>
        </div>
      </div>
      {footer}
    </div>
  );
}
