import { lazy, memo, Suspense, useEffect, useLayoutEffect, useRef, type ReactNode } from 'react';
import type { Message } from '../records';
import { useStore } from '../store';
import { focusIsLost, Icon } from '../ui';
import { WARNING, type ChatController } from './controller';
import { MessageCopyButton } from './CopyButton';

// The Markdown renderer with its GitHub extensions is the largest part of the chat's code, and the
// first screen shows no reply: it is loaded when the first reply is drawn, which shows as plain text
// for that moment.
const Markdown = lazy(() => import('./Markdown').then((m) => ({ default: m.Markdown })));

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

// A reply grows by replacing its last message only; the messages before it keep their records
// and are not drawn again for each token.
const MessageRow = memo(function MessageRow({ message, copyable }: { message: Message; copyable: boolean }) {
  if (message.role === 'user')
    return (
      <div className="msg user">
        <div className="bubble">{message.content}</div>
      </div>
    );
  return (
    <div className="msg assistant">
      <div className="bubble">
        <Suspense fallback={<div className="md">{message.content}</div>}>
          <Markdown text={message.content} />
        </Suspense>
      </div>
      {copyable && (
        <div className="msg-actions">
          <MessageCopyButton text={message.content} />
        </div>
      )}
    </div>
  );
});

const NO_MESSAGES: Message[] = [];

function Messages({ chat, actions }: { chat: ChatController; actions: QuickActions }) {
  const list = useRef<HTMLDivElement>(null);
  const messages = useStore(chat.store, (s) => s.activeChat?.messages ?? NO_MESSAGES);
  const selected = useStore(chat.store, (s) => s.activeChatId !== null);
  const title = useStore(chat.store, (s) => s.activeChat?.title || 'Chat');
  const sending = useStore(chat.store, (s) => s.sending);
  // The reply streams into the chat it was sent to; another chat on show does not wait on it.
  const streamingHere = useStore(chat.store, (s) => s.sending && s.streamingChatId !== null && s.streamingChatId === s.activeChatId);

  // Jump to the bottom when a message is added or the reply starts or ends; a reply growing token
  // by token leaves the scroll position to the user.
  useEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [messages.length, sending]);

  return (
    <div className="messages" ref={list}>
      {!selected && messages.length === 0 ? (
        <Welcome actions={actions} />
      ) : (
        <>
          {/* The chat's title heads its messages for a screen reader, as a page's heading does. */}
          <h1 className="visually-hidden">{title}</h1>
          {messages.map((m, i) => (
            <MessageRow key={i} message={m} copyable={m.content !== '' && !(streamingHere && i === messages.length - 1)} />
          ))}
        </>
      )}
      {streamingHere && (
        <div className="msg assistant">
          <div className="bubble thinking">thinking…</div>
        </div>
      )}
    </div>
  );
}

function Composer({ chat }: { chat: ChatController }) {
  const draft = useStore(chat.store, (s) => s.draft);
  const sending = useStore(chat.store, (s) => s.sending);
  const selectedModel = useStore(chat.store, (s) => s.selectedModel);
  const modelValue = useStore(chat.store, (s) => (s.activeChat ? s.activeChat.model : s.selectedModel));
  const composerError = useStore(chat.store, (s) => s.composerError);
  const models = useStore(chat.lists, (l) => l.models);
  const canSend = draft.trim() !== '' && selectedModel !== '';
  // The stop button goes when the reply ends, stopped or not; the focus it had goes to the composer.
  const field = useRef<HTMLTextAreaElement>(null);
  const wasSending = useRef(sending);
  useLayoutEffect(() => {
    if (wasSending.current && !sending && focusIsLost()) field.current?.focus();
    wasSending.current = sending;
  }, [sending]);

  return (
    <div className="composer-wrap">
      {composerError !== null && (
        <p className="footer-note err" role="alert">
          {WARNING + composerError}
        </p>
      )}
      <div className="composer">
        <textarea
          ref={field}
          placeholder="Send a message"
          rows={1}
          value={draft}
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
              value={models.length === 0 ? '' : modelValue}
              disabled={models.length === 0}
              onChange={(e) => void chat.changeModel(e.target.value)}
            >
              {models.length === 0 ? (
                <option value="">no models</option>
              ) : (
                models.map((m) => (
                  <option key={m.name} value={m.name}>
                    {m.name}
                  </option>
                ))
              )}
            </select>
          </span>
          {/* Two elements, not one that changes: the stop button's focus must not stay on a Send
              button that is disabled, which drops it. */}
          {sending ? (
            <button type="button" key="stop" className="send streaming" title="Stop" aria-label="Stop" onClick={chat.stopStreaming}>
              <span className="send-stop" />
            </button>
          ) : (
            <button
              type="button"
              key="send"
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
  );
}

/**
 * Home's chat area: the messages or the welcome screen, then the composer and the footer. The
 * message list and the composer subscribe apart, so that typing does not draw the messages again
 * and a streaming reply does not draw the composer again.
 */
export function ChatArea({ chat, actions, footer }: { chat: ChatController; actions: QuickActions; footer?: ReactNode }) {
  return (
    <div className="chat-area">
      <Messages chat={chat} actions={actions} />
      <Composer chat={chat} />
      {footer}
    </div>
  );
}
