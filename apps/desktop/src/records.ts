// The records that the desktop's daemon commands answer, as the page receives them. Optional
// fields arrive as null when the daemon left them out.

export interface Version {
  name: string;
  version: string;
  core: string;
}

export interface ModelInfo {
  name: string;
  size: number;
  family: string;
  provider: string;
}

export interface Project {
  id: string;
  name: string;
  slug: string | null;
  description: string | null;
  instructions: string | null;
  knowledge: string | null;
  color: string | null;
  created_at: number;
  updated_at: number | null;
}

export interface Message {
  role: 'user' | 'assistant' | string;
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

/** The account commands' token answer. */
export interface AuthTokens {
  access_token: string;
  refresh_token: string;
  user: unknown;
  organization_id?: string | null;
}

/** The account backend's organisation answer. */
export interface OrgInfo {
  organization_id: string;
  name: string;
  created: boolean;
}
