// Typed calls of the desktop's chat commands. The native call itself goes through the bridge,
// which also holds `listChats` among the lists the shell loads after sign-in.

import { invoke } from '../bridge';
import type { Chat } from '../records';

export const getChat = (workspace: string, id: string) => invoke<Chat>('get_chat', { workspace, id });
export const createChat = (workspace: string, model: string) => invoke<Chat>('create_chat', { workspace, model });
export const updateChatModel = (workspace: string, id: string, model: string) =>
  invoke<Chat>('update_chat', { workspace, id, model, title: null });
