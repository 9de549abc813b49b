// The chat feature's state and operations: the chat tabs, the chat on show, the composer and the
// reply that streams. The shell creates one controller for the page's lifetime and hands it to
// the tab bar, the sidebar, the menus and the chat area; each of them subscribes to what it reads.
import { listChats } from '../bridge';
import type { ListsStore } from '../lists';
import type { Chat, Message } from '../records';
import { createStore, type Store } from '../store';
import { createChat, getChat, updateChatModel } from './api';
import { failureText, isAbort, streamReply } from './stream';

/** An open chat in the tab bar. */
export interface ChatTab {
  chatId: string;
  model: string;
  title: string;
}

/** The mark before every failure shown in a chat. */
export const WARNING = '\u26A0\uFE0E ';

/** A chat tab's label: the same prefix for every provider. */
export const chatTabLabel = (model: string) => `ollama:${model}`;

export interface ChatState {
  openChats: ChatTab[];
  activeChatId: string | null;
  /** The record on show; its message list changes locally while a reply streams into it. */
  activeChat: Chat | null;
  /** The model for new chats. */
  selectedModel: string;
  draft: string;
  /** A reply is streaming. */
  sending: boolean;
  /** The last failure to create a chat from the composer, shown above it. */
  composerError: string | null;
  /** The chat a reply is streaming into, if any. */
  streamingChatId: string | null;
}

export const initialChatState: ChatState = {
  openChats: [],
  activeChatId: null,
  activeChat: null,
  selectedModel: '',
  draft: '',
  sending: false,
  composerError: null,
  streamingChatId: null,
};

/** What the chat feature needs of the shell around it. */
export interface ChatHost {
  /** The signed-in workspace's id, read when an operation starts. */
  workspace: () => string;
  /** The workspace's lists: the chat reads the models and the chats and reloads the chats. */
  lists: ListsStore;
  /** Brings the main pane to Home: the view "chat" with no terminal tab on show. */
  goHome: () => void;
  /** Closes the new-tab menu and returns it to its first step. */
  closeNewTabMenu: () => void;
}

function appendToReply(chat: Chat, text: string): Chat {
  const last = chat.messages[chat.messages.length - 1];
  if (!last || last.role !== 'assistant') return chat;
  return { ...chat, messages: [...chat.messages.slice(0, -1), { ...last, content: last.content + text }] };
}

function appendMessage(chat: Chat, message: Message): Chat {
  return { ...chat, messages: [...chat.messages, message] };
}

function withTab(tabs: ChatTab[], tab: ChatTab): ChatTab[] {
  return tabs.some((t) => t.chatId === tab.chatId) ? tabs : [...tabs, tab];
}

export type ChatController = ReturnType<typeof createChatController>;

export function createChatController(host: ChatHost, store: Store<ChatState> = createStore(initialChatState)) {
  const { lists } = host;
  // The reply that is streaming: the chat it was sent to, kept apart from whatever is on show.
  let streaming: { chatId: string; chat: Chat } | null = null;
  let abort: AbortController | null = null;
  // Counts the changes of the chat on show, so that a load which finishes after the selection
  // moved on is dropped.
  let selection = 0;

  // The first model of the list is the default until the user picks one.
  const pickDefaultModel = () => {
    const { models } = lists.get();
    if (!store.get().selectedModel && models.length > 0) store.set({ selectedModel: models[0].name });
  };
  lists.subscribe(pickDefaultModel);
  pickDefaultModel();

  /**
   * Puts a chat on show, or none, with the rest of a change. A chat newly on show is loaded from
   * the daemon, except the one a reply streams into: its local record holds the reply so far.
   */
  const select = (id: string | null, change: Partial<ChatState> = {}) => {
    const moved = id !== store.get().activeChatId;
    store.set({ ...change, activeChatId: id });
    if (!moved) return;
    const ticket = ++selection;
    if (id === null) return store.set({ activeChat: null });
    if (streaming?.chatId === id) {
      // A page that is not drawn gets no frames: what arrived meanwhile is shown at once.
      applyTokens();
      return store.set({ activeChat: streaming.chat });
    }
    getChat(host.workspace(), id).then(
      (chat) => ticket === selection && store.set({ activeChat: chat }),
      () => ticket === selection && store.set({ activeChat: null }),
    );
  };

  /** Changes the streaming chat's record and shows the change when that chat is on show. */
  const updateStreaming = (change: (chat: Chat) => Chat) => {
    const s = streaming;
    if (!s) return;
    s.chat = change(s.chat);
    const record = s.chat;
    store.set((st) => (st.activeChatId === record.id ? { activeChat: record } : {}));
  };

  // The tokens that arrived since the last frame. The engine hands a stream over in many small
  // reads; the screen can show one state per frame, so the reply grows once per frame with all
  // that came, not once per token.
  let pendingTokens = '';
  let tokenFrame: number | null = null;
  const applyTokens = () => {
    if (tokenFrame !== null) cancelAnimationFrame(tokenFrame);
    tokenFrame = null;
    if (pendingTokens === '') return;
    const text = pendingTokens;
    pendingTokens = '';
    updateStreaming((c) => appendToReply(c, text));
  };
  const takeToken = (token: string) => {
    pendingTokens += token;
    tokenFrame ??= requestAnimationFrame(() => {
      tokenFrame = null;
      applyTokens();
    });
  };

  // Operations that wait keep the workspace they started in.
  const refreshChats = async (workspace = host.workspace()) => {
    const chats = await listChats(workspace);
    lists.set({ chats });
  };

  const newChat = () => {
    host.goHome();
    select(null, { activeChat: null, draft: '' });
  };

  /** No chat on show, the draft kept: the welcome screen returns. */
  const deselect = () => select(null);

  const openChatAsTab = (chatId: string, model: string, title: string) => {
    select(chatId, { openChats: withTab(store.get().openChats, { chatId, model, title }), draft: '' });
    host.goHome();
  };

  const closeChatTab = (chatId: string) => {
    const { openChats, activeChatId } = store.get();
    const rest = openChats.filter((t) => t.chatId !== chatId);
    if (activeChatId === chatId) select(null, { openChats: rest });
    else store.set({ openChats: rest });
  };

  const openFromRecents = (id: string) => {
    const chat = lists.get().chats.find((c) => c.id === id);
    if (chat) return openChatAsTab(chat.id, chat.model, chat.title);
    select(id, { draft: '' });
    host.goHome();
  };

  const startNewChatWithModel = async (model: string) => {
    const workspace = host.workspace();
    host.closeNewTabMenu();
    store.set({ selectedModel: model, draft: '' });
    try {
      const chat = await createChat(workspace, model);
      const tab = { chatId: chat.id, model: chat.model, title: chat.title || 'New Chat' };
      select(chat.id, { openChats: withTab(store.get().openChats, tab), activeChat: chat });
      host.goHome();
      await refreshChats(workspace);
    } catch (failure) {
      console.error('create chat failed', failure);
    }
  };

  const changeModel = async (model: string) => {
    const id = store.get().activeChatId;
    if (!id) return store.set({ selectedModel: model });
    const workspace = host.workspace();
    if (streaming?.chatId === id) streaming.chat = { ...streaming.chat, model };
    store.set((s) => ({
      selectedModel: model,
      activeChat: s.activeChat && s.activeChat.id === id ? { ...s.activeChat, model } : s.activeChat,
      openChats: s.openChats.map((t) => (t.chatId === id ? { ...t, model } : t)),
    }));
    try {
      await updateChatModel(workspace, id, model);
      await refreshChats(workspace);
    } catch (failure) {
      console.error('update chat model failed', failure);
    }
  };

  const send = async () => {
    const { draft, sending, selectedModel, activeChatId, activeChat } = store.get();
    const content = draft.trim();
    if (!content || sending || !selectedModel) return;
    // Marked at once, so that a second Enter before the next render cannot start another reply.
    store.set({ sending: true, draft: '', composerError: null });
    // The stop button shows from here on, so it must be able to stop the reply from here on too,
    // also while the chat is still being created.
    const controller = new AbortController();
    abort = controller;
    const workspace = host.workspace();
    const user: Message = { role: 'user', content };
    try {
      let chatId = activeChatId;
      if (!chatId) {
        let created: Chat;
        try {
          created = await createChat(workspace, selectedModel);
        } catch (failure) {
          // With no chat to hold a warning, the message goes back to the composer with the error.
          store.set({ draft: content, composerError: failureText(failure) });
          return;
        }
        const record = appendMessage({ ...created, messages: [user] }, { role: 'assistant', content: '' });
        chatId = created.id;
        streaming = { chatId, chat: record };
        const tab = { chatId: created.id, model: created.model, title: 'New Chat' };
        // Shown from its local record, the user's message and the reply (and any warning): no load
        // from the daemon replaces it, however soon the reply ends.
        select(created.id, { openChats: withTab(store.get().openChats, tab), activeChat: record });
      } else {
        const shown = activeChat && activeChat.id === chatId ? activeChat : null;
        const base = shown ?? { id: chatId, title: '', model: selectedModel, created_at: 0, messages: [] };
        const record = appendMessage(appendMessage(base, user), { role: 'assistant', content: '' });
        streaming = { chatId, chat: record };
        store.set((s) => (s.activeChatId === record.id ? { activeChat: record } : {}));
      }

      store.set({ streamingChatId: chatId });
      const id = chatId;
      try {
        await streamReply(workspace, id, content, takeToken, controller.signal);
        applyTokens();
        await refreshChats(workspace);
        const loaded = await getChat(workspace, id);
        store.set((s) => ({ openChats: s.openChats.map((t) => (t.chatId === id ? { ...t, title: loaded.title } : t)) }));
      } catch (failure) {
        // The text received before the failure or the stop stays, ahead of any warning.
        applyTokens();
        if (!isAbort(failure)) {
          updateStreaming((c) => appendMessage(c, { role: 'assistant', content: WARNING + failureText(failure) }));
        }
      }
    } finally {
      abort = null;
      streaming = null;
      store.set({ streamingChatId: null, sending: false });
    }
  };

  const stopStreaming = () => abort?.abort();

  /** What a new boot starts from: no chat on show and no composer failure. */
  const reset = () => select(null, { activeChat: null, composerError: null });

  return {
    store,
    lists,
    refreshChats,
    newChat,
    deselect,
    openChatAsTab,
    closeChatTab,
    openFromRecents,
    startNewChatWithModel,
    changeModel,
    send,
    stopStreaming,
    setDraft: (draft: string) => store.set({ draft }),
    reset,
  };
}
