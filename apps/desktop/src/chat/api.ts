// Typed calls of the desktop's chat commands. The native call itself goes through the bridge.

import { invoke } from '../bridge';

export interface Message {
  role: string;
  content: string;
}

export interface ChatSummary {
  id: string;
  title: string;
  created_at: number;
  model: string;
}

export interface Chat extends ChatSummary {
  messages: Message[];
}

export interface ModelInfo {
  name: string;
  size: number;
  family: string;
  provider: string;
}

export const listChats = (workspace: string) => invoke<ChatSummary[]>('list_chats', { workspace });
export const getChat = (workspace: string, id: string) => invoke<Chat>('get_chat', { workspace, id });
export const createChat = (workspace: string, model: string) => invoke<Chat>('create_chat', { workspace, model });
export const updateChatModel = (workspace: string, id: string, model: string) =>
  invoke<Chat>('update_chat', { workspace, id, model, title: null });
