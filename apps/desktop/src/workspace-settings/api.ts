// The workspace commands of the native side: its folder and its provider keys.
import { invoke } from '../bridge';

/** One provider's key as the daemon reports it: never the key itself, only a short hint. */
export interface SecretStatus {
  set: boolean;
  hint: string | null;
  from_env: boolean;
}

export interface SecretsStatus {
  anthropic: SecretStatus;
  openai: SecretStatus;
  gemini: SecretStatus;
}

export type SecretProvider = keyof SecretsStatus;

export function getSecrets(workspace: string): Promise<SecretsStatus> {
  return invoke<SecretsStatus>('get_secrets', { workspace });
}

/** Stores a provider's key; an empty key removes the stored one. */
export function setSecret(workspace: string, provider: SecretProvider, key: string): Promise<SecretsStatus> {
  return invoke<SecretsStatus>('set_secret', { workspace, provider, key });
}

export function openWorkspaceFolder(workspace: string): Promise<void> {
  return invoke<void>('open_workspace_folder', { workspace });
}
